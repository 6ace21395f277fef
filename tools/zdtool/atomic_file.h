// Whole-file writes and reads of the zone database tools, by the rules every
// tool of the tree follows (common/output_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zdtool {

// Replaces `path` ("-": standard output) with `bytes` through a temporary
// file and a rename. On failure nothing is left behind and `path` keeps
// whatever it held before; only a regular file is ever replaced.
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes,
                         std::string* error);

// Reads a whole file ("-": standard input).
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace zdtool
