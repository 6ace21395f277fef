// Writes a file so that readers see either the old content or the complete
// new one, never a partial file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zdtool {

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. On failure nothing is left behind and `path` keeps
// whatever it held before.
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes,
                         std::string* error);

// Reads a whole file.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace zdtool
