// Helpers shared by the zone database tests: a byte builder for hand-made
// database files, temporary files, and RAII holders for open databases and
// lookup results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "zdtool/database_inspector.h"

namespace zdtest {

// Appends the file format's encodings, written out independently of the
// writer so the reader is checked against the format, not the writer.
class Bytes {
 public:
  Bytes& Byte(uint8_t b) {
    data_.push_back(b);
    return *this;
  }
  Bytes& Raw(const std::vector<uint8_t>& raw) {
    data_.insert(data_.end(), raw.begin(), raw.end());
    return *this;
  }
  Bytes& Append(const Bytes& other) { return Raw(other.data_); }
  Bytes& Unsigned(uint32_t value);
  Bytes& Signed(int32_t value);          // -n as 2n + 1
  Bytes& Text(const std::string& text);  // masked bytes, no length
  Bytes& Inline(const std::string& text) {
    return Unsigned(static_cast<uint32_t>(text.size())).Text(text);
  }
  Bytes& Reference(uint32_t offset) { return Unsigned(offset + 256); }

  size_t size() const { return data_.size(); }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// The parts of a database file; Compose() adds the region sizes and the
// digest (the real SHA-1 unless a wrong one is asked for).
struct FileParts {
  uint8_t tableType = 0;
  uint8_t version = 1;
  uint8_t precision = 21;
  uint8_t fieldCount = 1;
  Bytes fieldNames = Bytes().Inline("tzid");
  Bytes notice = Bytes().Inline("");
  Bytes index;
  Bytes metadata;
  Bytes data;
  int64_t sizeError = 0;  // added to the data size written in the header
  bool wrongDigest = false;
};
std::vector<uint8_t> Compose(const FileParts& parts);

// Offset of the index region in a composed file.
uint32_t IndexOffset(const FileParts& parts);

// A file in a fresh temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes, const std::string& name = "db.bin");
  ~TempFile();
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

struct DatabaseCloser {
  void operator()(ZDDatabase* db) const { ZDCloseDatabase(db); }
};
using DatabasePtr = std::unique_ptr<ZDDatabase, DatabaseCloser>;

// Opens bytes written to a temporary file; the file may go once it is mapped.
// The database builds its index in memory.
DatabasePtr OpenBytes(const std::vector<uint8_t>& bytes);

// Opens bytes written to a temporary file without an index, writes the
// database's index file beside it and attaches it; *status tells how the
// write (when it fails) or the attach went. Both files go once mapped.
DatabasePtr OpenWithIndexFile(const std::vector<uint8_t>& bytes, ZDIndexStatus* status);

// One record of a lookup answer: the zone's first value and its code.
struct Found {
  std::string value;
  ZDLookupResult code;
  bool operator==(const Found& other) const { return value == other.value && code == other.code; }
};
std::ostream& operator<<(std::ostream& out, const Found& found);

struct Answer {
  std::vector<Found> zones;
  float safezone = -1;
};

// Runs ZDLookup with a safezone, copies the answer and frees the results.
Answer LookUp(const ZDDatabase* db, float latitude, float longitude);

// A latitude or longitude in degrees whose conversion gives exactly `units`
// at `precision`, found by stepping through nearby floats.
float LatitudeFor(int32_t units, uint8_t precision = 21);
float LongitudeFor(int32_t units, uint8_t precision = 21);

// A lookup's records (code, zone offset, first value) and the safezone's
// bits, for comparing two answers exactly.
std::string Describe(ZDResult* results, float safezone);

// The database's index file bytes, as ZDMakeIndexBytes builds them.
std::vector<uint8_t> IndexBytes(const ZDDatabase* db);

// A file's bytes; empty when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& path);

// Open descriptors of this process.
int OpenDescriptorCount();

// Lowercase hexadecimal of bytes, as zdtool prints digests.
using zdtool::Hex;

}  // namespace zdtest
