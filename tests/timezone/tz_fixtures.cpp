/*
 * Makes zone database files in memory through the database writer, and the folder tree the tests
 * install them in. zoneDatabase is the root of the rest: the one-zone databases are its output
 * kept for the process, and the padded one edits its bytes, then goes through withDigest because
 * the edit outdates the old digest. indexOf takes such bytes through a temporary file, since the
 * zone module opens databases by path. DeviceRoot changes the environment of the whole process, so
 * its objects must not overlap.
 */
#include "tz_fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "timezone/sha1.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "zdtool/database_writer.h"

namespace zelk::test {

namespace {
// Both axes use this scale, over 90 degrees of latitude but 180 of longitude: latitude 45 gives
// 524288, longitude 10 gives 58254. It must agree with the precision set in the header below.
constexpr double kScale = 1 << 20;  // precision 21
int32_t latUnits(double lat) { return static_cast<int32_t>(std::lround(lat / 90 * kScale)); }
int32_t lonUnits(double lon) { return static_cast<int32_t>(std::lround(lon / 180 * kScale)); }

// Reads the unsigned number at `at` (7 bits a byte, low groups first).
uint64_t readNumber(const std::vector<uint8_t>& bytes, size_t* at) {
  // The bytes AC 02 give 0x2C + (2 << 7) = 300, and `at` ends just past them. A number cut off by
  // the end of the file throws, as at() checks the range.
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t byte = bytes.at((*at)++);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

// The inverse of readNumber: 300 becomes AC 02, and 0 still takes one byte.
void appendNumber(std::vector<uint8_t>* bytes, uint64_t value) {
  for (; value >= 0x80; value >>= 7) bytes->push_back(static_cast<uint8_t>(0x80 | (value & 0x7F)));
  bytes->push_back(static_cast<uint8_t>(value));
}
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
    // Corners run south-west, north-west, north-east, south-east; the first is not repeated to
    // close the ring.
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

std::vector<uint8_t> paddedZoneDatabase(const std::vector<ZoneBox>& zones, size_t padding) {
  const std::vector<uint8_t> file = zoneDatabase(zones);
  // Past the fixed header, the field names and the notice (inline strings,
  // as the writer makes them) to the three region sizes.
  size_t at = 7;
  // Byte 6 counts the field names, and the notice adds one more string. With "tzid" and "test
  // fixture", `at` moves from 7 to 12, then to 25.
  for (int string = 0; string < file[6] + 1; ++string) {
    const uint64_t length = readNumber(file, &at);
    EXPECT_LT(length, 256u) << "a header string stored as a reference";
    at += length;
  }
  const size_t sizesAt = at;
  const uint64_t index = readNumber(file, &at);
  const uint64_t metadata = readNumber(file, &at);
  const uint64_t data = readNumber(file, &at);
  std::vector<uint8_t> padded(file.begin(), file.begin() + static_cast<ptrdiff_t>(sizesAt));
  appendNumber(&padded, index);
  appendNumber(&padded, metadata);
  // The sizes are encoded anew, not overwritten in place, because a larger one may need more
  // bytes: 100 fits in one, 200 takes two.
  appendNumber(&padded, data + padding);
  // The last 20 bytes are the old SHA-1 digest. Without them the polygon region ends the content,
  // so zeros appended here extend that region.
  padded.insert(padded.end(), file.begin() + static_cast<ptrdiff_t>(at), file.end() - 20);
  padded.resize(padded.size() + padding, 0);
  return withDigest(std::move(padded));
}

// Empty when the folder cannot be made, the database does not open or the index is not made.
std::vector<uint8_t> indexOf(const std::vector<uint8_t>& database) {
  std::string dir = ::testing::TempDir() + "/tz_index_XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) return {};
  const std::string path = dir + "/db.bin";
  writeBytes(path, database);
  std::vector<uint8_t> bytes;
  if (ZDDatabase* db = ZDOpenDatabaseUnindexed(path.c_str())) {
    uint8_t* made = nullptr;
    size_t size = 0;
    // The bytes are copied out before the buffer, which the caller owns, is freed.
    if (ZDMakeIndexBytes(db, &made, &size) == ZDIndexStatus::Ok) bytes.assign(made, made + size);
    free(made);
    ZDCloseDatabase(db);
  }
  // rmdir removes empty folders only, so the file goes first.
  unlink(path.c_str());
  rmdir(dir.c_str());
  return bytes;
}

std::vector<uint8_t> withDigest(std::vector<uint8_t> content) {
  SHA1State state{};
  uint8_t digest[kSHA1HashSize];
  EXPECT_EQ(SHA1Reset(&state), kSHA1Success);
  EXPECT_EQ(SHA1Input(&state, content.data(), static_cast<uint32_t>(content.size())), kSHA1Success);
  EXPECT_EQ(SHA1Result(&state, digest), kSHA1Success);
  content.insert(content.end(), digest, digest + kSHA1HashSize);
  return content;
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(directory)) {
    names.push_back(e.path().filename());
  }
  // A directory iterator promises no order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> namesWithoutIndexFilesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const std::string& name : namesIn(directory)) {
    auto endsWith = [&name](const std::string& end) {
      // The strict comparison keeps a file named just ".idx". The lock suffix needs its own test,
      // as "db.bin.idx.lock" does not end in ".idx".
      return name.size() > end.size() &&
             name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    if (!endsWith(".idx") && !endsWith(".idx.lock")) names.push_back(name);
  }
  return names;
}

// A file that cannot be opened reads as empty, just like an empty one.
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
    std::filesystem::create_directories(root_ + dir);
  }
  setenv("ZELK_DEVICE_ROOT", root_.c_str(), 1);
}

DeviceRoot::~DeviceRoot() {
  // The variable is removed, not set back to an earlier value.
  unsetenv("ZELK_DEVICE_ROOT");
  std::filesystem::remove_all(root_);
}

// Built at the first call, so the reference stays good for later ones. The three databases share
// one box: the zone name a lookup returns tells which of them answered.
const std::vector<uint8_t>& parisDb() {
  static const auto db = zoneDatabase({{"Europe/Paris", 40, 0, 50, 10}});
  return db;
}
const std::vector<uint8_t>& backupDb() {
  static const auto db = zoneDatabase({{"Backup/Zone", 40, 0, 50, 10}});
  return db;
}
const std::vector<uint8_t>& updateDb() {
  static const auto db = zoneDatabase({{"Update/Zone", 40, 0, 50, 10}});
  return db;
}

}  // namespace zelk::test
