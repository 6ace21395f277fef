/*
 * Forwards both calls unchanged to the shared file helpers, so the handling of "-", the
 * replacement rules and the error texts are decided there.
 */
#include "zdtool/atomic_file.h"

#include "common/output_file.h"

namespace zdtool {

bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes,
                         std::string* error) {
  return zelk::tool::WriteOutputFile(path, bytes.data(), bytes.size(), error);
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  return zelk::tool::ReadInputFile(path, bytes, error);
}

}  // namespace zdtool
