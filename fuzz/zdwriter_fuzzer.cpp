// The database build of zdtool on arbitrary input text: the build either
// writes a database that opens and whose digest holds, or fails with one
// non-empty line of error and leaves no output file (nor a temporary one)
// behind.
//
// An input may start with a line "#p=N" (N from 1 to 31) to build at
// precision N; otherwise the build uses the tool's default.
#include <dirent.h>
#include <openssl/sha.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "timezone/zonedb.h"
#include "zdtool/atomic_file.h"
#include "zdtool/geojson_import.h"

namespace {

std::string gDir;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) abort();
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = zelk::fuzz::scratchDirectory("zdwriter");
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zdtool::BuildOptions options;
  size_t skip = 0;
  if (size >= 5 && memcmp(data, "#p=", 3) == 0) {
    const char* end = static_cast<const char*>(memchr(data, '\n', size < 8 ? size : 8));
    if (end != nullptr) {
      const int precision = atoi(std::string(reinterpret_cast<const char*>(data) + 3, end).c_str());
      if (precision >= 1 && precision <= 31) options.precision = static_cast<uint8_t>(precision);
      skip = static_cast<size_t>(end - reinterpret_cast<const char*>(data)) + 1;
    }
  }
  const std::string input = gDir + "/in.geojson";
  const std::string output = gDir + "/out.bin";
  zelk::fuzz::writeWhole(input, data + skip, size - skip);
  unlink(output.c_str());

  const int freeBefore = zelk::fuzz::lowestFreeDescriptor();
  zdtool::BuildStats stats;
  std::string error;
  bool built;
  try {
    built = zdtool::BuildDatabase(input, output, options, nullptr, &stats, &error);
  } catch (const std::exception& e) {
    // zdtool prints these as its one error line too.
    built = false;
    error = e.what();
    ZELK_FUZZ_CHECK(!error.empty());
  }
  ZELK_FUZZ_CHECK(zelk::fuzz::lowestFreeDescriptor() == freeBefore);

  const std::vector<std::string> left = entries(gDir);
  if (built) {
    ZELK_FUZZ_CHECK(left.size() == 2);
    std::vector<uint8_t> bytes;
    std::string readError;
    ZELK_FUZZ_CHECK(zdtool::ReadWholeFile(output, &bytes, &readError));
    ZELK_FUZZ_CHECK(bytes.size() == stats.bytes && bytes.size() >= 21);
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size() - 20, digest);
    ZELK_FUZZ_CHECK(memcmp(digest, bytes.data() + bytes.size() - 20, 20) == 0);
    ZDDatabase* db = ZDOpenDatabase(output.c_str());
    ZELK_FUZZ_CHECK(db != nullptr);
    ZELK_FUZZ_CHECK(db->precision == options.precision);
    ZDCloseDatabase(db);
  } else {
    ZELK_FUZZ_CHECK(!error.empty());
    ZELK_FUZZ_CHECK(error.find('\n') == std::string::npos);
    ZELK_FUZZ_CHECK(left.size() == 1 && left[0] == "in.geojson");
  }
  return 0;
}
