/*
 * Builds database files byte by byte, opens them through the library and turns its answers into
 * values a test can compare. Byte strings gathered in a builder become a header and regions, get a
 * digest appended, and land in a temporary file that lives just long enough to be opened. Lookup
 * results are copied into strings, so nothing returned by the lookup helper points into library
 * memory. Failures in the helpers are mostly recorded as test failures, not thrown.
 */
#include "test_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>

#include "timezone/sha1.h"
#include "timezone/zonedb_format.h"

namespace zdtest {

// Seven bits a byte, lowest group first, with the high bit set on all but the last: 300 becomes AC
// 02, and 0 still takes one byte.
Bytes& Bytes::Unsigned(uint32_t value) {
  while (value >= 0x80) {
    data_.push_back(static_cast<uint8_t>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  data_.push_back(static_cast<uint8_t>(value));
  return *this;
}

// The sign goes in the lowest bit, so small values of either sign stay short: 3 is written as 6
// and -3 as 7.
Bytes& Bytes::Signed(int32_t value) {
  const uint32_t magnitude =
      value < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(value)) : value;
  return Unsigned(magnitude << 1 | (value < 0 ? 1 : 0));
}

Bytes& Bytes::Text(const std::string& text) {
  for (char c : text) data_.push_back(static_cast<uint8_t>(c) ^ kZDTextMask);
  return *this;
}

namespace {

Bytes HeaderPrefix(const FileParts& parts) {
  Bytes header;
  header.Byte('P')
      .Byte('L')
      .Byte('B')
      .Byte(parts.tableType)
      .Byte(parts.version)
      .Byte(parts.precision);
  header.Byte(parts.fieldCount).Append(parts.fieldNames).Append(parts.notice);
  header.Unsigned(static_cast<uint32_t>(parts.index.size()));
  header.Unsigned(static_cast<uint32_t>(parts.metadata.size()));
  // Added in 64 bits so a negative sizeError can shrink the declared size; the data itself is
  // untouched.
  header.Unsigned(static_cast<uint32_t>(static_cast<int64_t>(parts.data.size()) + parts.sizeError));
  return header;
}

}  // namespace

// The region sizes have variable length, so fill the parts first: an index growing from 127 to 128
// bytes moves this offset by one.
uint32_t IndexOffset(const FileParts& parts) {
  return static_cast<uint32_t>(HeaderPrefix(parts).size());
}

std::vector<uint8_t> Compose(const FileParts& parts) {
  Bytes file = HeaderPrefix(parts);
  file.Append(parts.index).Append(parts.metadata).Append(parts.data);
  std::vector<uint8_t> bytes = file.data();
  SHA1State sha;
  uint8_t digest[20];
  SHA1Reset(&sha);
  SHA1Input(&sha, bytes.data(), static_cast<uint32_t>(bytes.size()));
  SHA1Result(&sha, digest);
  // Flipped after hashing, so only the digest disagrees with the contents.
  if (parts.wrongDigest) digest[0] ^= 1;
  bytes.insert(bytes.end(), digest, digest + 20);
  return bytes;
}

TempFile::TempFile(const std::vector<uint8_t>& bytes, const std::string& name) {
  std::string pattern = ::testing::TempDir() + "zonedb-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  dir_ = pattern;
  path_ = dir_ + "/" + name;
  std::ofstream out(path_, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// rmdir removes only an empty directory, so the files go first.
TempFile::~TempFile() {
  unlink(path_.c_str());
  unlink((path_ + ".lock").c_str());  // left by a write of an index file at the path
  rmdir(dir_.c_str());
}

DatabasePtr OpenBytes(const std::vector<uint8_t>& bytes) {
  TempFile file(bytes);
  return DatabasePtr(ZDOpenDatabase(file.path().c_str()));
}

std::ostream& operator<<(std::ostream& out, const Found& found) {
  return out << "{" << found.value << ", " << ZDLookupResultToString(found.code) << "}";
}

DatabasePtr OpenWithIndexFile(const std::vector<uint8_t>& bytes, ZDIndexStatus* status) {
  TempFile file(bytes);
  DatabasePtr db(ZDOpenDatabaseUnindexed(file.path().c_str()));
  // *status is left unset here, so check the pointer before reading it.
  if (db == nullptr) return db;
  const std::string index = file.path() + ".idx";
  *status = ZDWriteIndexFile(db.get(), index.c_str());
  if (*status == ZDIndexStatus::Ok) *status = ZDAttachIndexFile(db.get(), index.c_str());
  // Must go before the TempFile destructor runs, or its rmdir would find the directory still
  // occupied.
  unlink(index.c_str());
  unlink((index + ".lock").c_str());
  return db;
}

Answer LookUp(const ZDDatabase* db, float latitude, float longitude) {
  Answer answer;
  ZDResult* results = ZDLookup(db, latitude, longitude, &answer.safezone);
  if (results == nullptr) {
    ADD_FAILURE() << "lookup returned null";
    return answer;
  }
  for (const ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
    const char* value = r->values && r->values[0] ? r->values[0] : "(null)";
    answer.zones.push_back(Found{value, r->code});
  }
  ZDFreeResults(results);
  return answer;
}

namespace {

float DegreesFor(int32_t units, uint8_t precision, float range, int32_t (*convert)(float, float)) {
  const float scale = ZDScale(precision);
  float degrees = static_cast<float>(static_cast<double>(units) * range / scale);
  // The quotient may round to a float just outside the unit: step toward it.
  for (int i = 0; i < 64 && convert(degrees, scale) != units; ++i) {
    // Stepping toward the target relies on convert never decreasing as degrees grow.
    degrees = std::nextafter(degrees, convert(degrees, scale) < units ? INFINITY : -INFINITY);
  }
  if (convert(degrees, scale) != units)
    ADD_FAILURE() << "no float converts to " << units << " units";
  return degrees;
}

}  // namespace

float LatitudeFor(int32_t units, uint8_t precision) {
  return DegreesFor(units, precision, 90.0f, ZDLatitudeToUnits);
}

float LongitudeFor(int32_t units, uint8_t precision) {
  return DegreesFor(units, precision, 180.0f, ZDLongitudeToUnits);
}

// Counts "." and ".." and the descriptor opendir itself holds, so compare two calls rather than
// reading one as a total; -1 means the directory could not be opened.
int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

std::string Describe(ZDResult* results, float safezone) {
  std::string out;
  for (ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
    out += std::to_string(static_cast<int>(r->code)) + "@" + std::to_string(r->zoneOffset) + "=";
    out += r->values == nullptr ? "<no values>" : r->values[0] == nullptr ? "<null>" : r->values[0];
    out += " ";
  }
  uint32_t bits;
  // Bits rather than decimal text, so even 0 and -0 differ; 1.0 prints as 1065353216.
  memcpy(&bits, &safezone, sizeof(bits));
  return out + "safezone:" + std::to_string(bits);
}

std::vector<uint8_t> IndexBytes(const ZDDatabase* db) {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  EXPECT_EQ(ZDMakeIndexBytes(db, &bytes, &size), ZDIndexStatus::Ok);
  std::vector<uint8_t> copy(bytes, bytes + size);
  free(bytes);
  return copy;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zdtest
