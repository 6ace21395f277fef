/*
 * Builds zone database files in memory from boxes in degrees, lists, reads and writes test files,
 * and lays out a temporary device tree. A box passes through the unit helpers into a ring and then
 * the database writer, which returns the bytes a test can put on disk. The writer and digest
 * helpers check with EXPECT, so a fault is recorded in the running test and the helper still
 * returns. The device tree is announced through a process-wide environment variable, so its object
 * must exist before code looks the root up.
 */
#include "tz_fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "timezone/sha1.h"
#include "zdtool/database_writer.h"

namespace zelk::test {

namespace {
// 1048576 units span 90 degrees of latitude or 180 of longitude: latitude 45 and longitude 90 both
// become 524288. Keep it in step with header.precision below.
constexpr double kScale = 1 << 20;  // precision 21
int32_t latUnits(double lat) { return static_cast<int32_t>(std::lround(lat / 90 * kScale)); }
int32_t lonUnits(double lon) { return static_cast<int32_t>(std::lround(lon / 180 * kScale)); }
}  // namespace

std::vector<uint8_t> zoneDatabase(const std::vector<ZoneBox>& zones) {
  zdtool::DatabaseHeader header;
  header.precision = 21;
  header.version = 7;
  header.fieldNames = {"tzid"};
  header.notice = "test fixture";
  zdtool::DatabaseWriter writer(header);
  std::string error;
  for (const ZoneBox& z : zones) {
    // The corners run south-west, north-west, north-east, south-east; the first is not repeated at
    // the end.
    zdtool::UnitRing ring = {{latUnits(z.south), lonUnits(z.west)},
                             {latUnits(z.north), lonUnits(z.west)},
                             {latUnits(z.north), lonUnits(z.east)},
                             {latUnits(z.south), lonUnits(z.east)}};
    EXPECT_TRUE(writer.AddPolygon({z.zone}, {ring}, &error)) << error;
  }
  std::vector<uint8_t> file;
  EXPECT_TRUE(writer.Build(&file, &error)) << error;
  return file;
}

std::vector<uint8_t> withDigest(std::vector<uint8_t> content) {
  SHA1State state{};
  uint8_t digest[kSHA1HashSize];
  EXPECT_EQ(SHA1Reset(&state), kSHA1Success);
  EXPECT_EQ(SHA1Input(&state, content.data(), static_cast<uint32_t>(content.size())), kSHA1Success);
  EXPECT_EQ(SHA1Result(&state, digest), kSHA1Success);
  // Appended after hashing, so the digest covers the content alone.
  content.insert(content.end(), digest, digest + kSHA1HashSize);
  return content;
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(directory)) {
    names.push_back(e.path().filename());
  }
  // directory_iterator gives no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> namesWithoutIndexFilesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const std::string& name : namesIn(directory)) {
    auto endsWith = [&name](const std::string& end) {
      // Strictly longer, so a file named just ".idx" is kept.
      return name.size() > end.size() &&
             name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    if (!endsWith(".idx") && !endsWith(".idx.lock")) names.push_back(name);
  }
  return names;
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

DeviceRoot::DeviceRoot() {
  std::string pattern = ::testing::TempDir() + "/zelk_device_XXXXXX";
  root_ = mkdtemp(&pattern[0]);
  for (const char* dir : {"/data/offlinetz", "/system/usr/offlinetz", "/data/qelcore"}) {
    // Plain concatenation: the path operator / would drop root_ before an absolute name.
    std::filesystem::create_directories(root_ + dir);
  }
  setenv("ZELK_DEVICE_ROOT", root_.c_str(), 1);
}

DeviceRoot::~DeviceRoot() {
  // Unsets the variable instead of restoring an earlier value, so two of these objects cannot
  // overlap.
  unsetenv("ZELK_DEVICE_ROOT");
  std::filesystem::remove_all(root_);
}

}  // namespace zelk::test
