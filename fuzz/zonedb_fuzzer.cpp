// Zone database reader on arbitrary files. The input is the file followed by
// a control trailer of kControlSize bytes that picks a precision patch, the
// lookup points (special values such as NaN, infinities and huge numbers,
// points in range, or raw float bits) and the string positions to parse.
// Inputs shorter than the trailer are a file with an empty trailer.
//
// Checked on every run: no crash, no read outside the file's bytes (the
// mapping is an exact heap copy, see exact_mapping.h), no leak (the leak
// checker), no descriptor left open, a well-formed result array, and the
// same answer (records, codes, zone offsets, values, safezone bits) from the
// lookup through the bounding-box grid as from the plain scan of the index.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "exact_mapping.h"
#include "fuzz_support.h"
#include "timezone/etc_area.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_internal.h"

namespace {

constexpr size_t kControlSize = 64;
constexpr size_t kPrecisionOffset = 5;

std::string gPath;

float pickCoordinate(FuzzedDataProvider& control, float range) {
  static const float kSpecial[] = {
      std::numeric_limits<float>::quiet_NaN(),
      -std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::max(),
      -std::numeric_limits<float>::max(),
      std::numeric_limits<float>::denorm_min(),
      1e30f,
      -1e30f,
      2147483648.0f,
      0.0f,
      -0.0f,
      range,
      -range,
      std::nextafter(range, 1e9f),
      std::nextafter(-range, -1e9f),
      // Just inside -range: near -180 the lookup moves its test point to the
      // +180 side.
      std::nextafter(-range, 0.0f),
      std::nextafter(range, 0.0f),
  };
  const uint8_t kind = control.ConsumeIntegral<uint8_t>();
  if (kind < 32) return kSpecial[kind % (sizeof(kSpecial) / sizeof(kSpecial[0]))];
  if (kind < 160) return control.ConsumeFloatingPointInRange<float>(-range * 1.05f, range * 1.05f);
  uint32_t bits = control.ConsumeIntegral<uint32_t>();
  float value;
  memcpy(&value, &bits, sizeof(value));
  return value;
}

void checkResults(const ZDDatabase* db, const ZDResult* results) {
  ZELK_FUZZ_CHECK(results != nullptr);
  size_t count = 0;
  for (const ZDResult* r = results; r->code != ZDLookupResult::End; ++r, ++count) {
    ZELK_FUZZ_CHECK(r->code == ZDLookupResult::InZone ||
                    r->code == ZDLookupResult::OnBorderVertex ||
                    r->code == ZDLookupResult::OnBorderSegment);
    ZELK_FUZZ_CHECK(r->fieldCount == db->fieldCount);
    ZELK_FUZZ_CHECK(r->fieldNames == db->fieldNames);
    if (r->values != nullptr && r->values[0] != nullptr) (void)strlen(r->values[0]);
    ZELK_FUZZ_CHECK(strcmp(ZDLookupResultToString(r->code), "Unknown") != 0);
  }
  const ZDResult& end = results[count];
  ZELK_FUZZ_CHECK(end.fieldCount == 0 && end.fieldNames == nullptr && end.values == nullptr);
}

bool sameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

// The grid must be invisible: the plain scan gives the same answer.
void checkAgainstScan(const ZDDatabase* db, float latitude, float longitude, bool wantSafezone,
                      const ZDResult* results, float safezone) {
  float scanSafezone = -1.0f;
  ZDResult* scan = ZDLookupByScan(db, latitude, longitude, wantSafezone ? &scanSafezone : nullptr);
  ZELK_FUZZ_CHECK(scan != nullptr);
  size_t i = 0;
  for (; results[i].code != ZDLookupResult::End; ++i) {
    ZELK_FUZZ_CHECK(scan[i].code == results[i].code);
    ZELK_FUZZ_CHECK(scan[i].zoneOffset == results[i].zoneOffset);
    ZELK_FUZZ_CHECK((scan[i].values == nullptr) == (results[i].values == nullptr));
    if (results[i].values != nullptr)
      ZELK_FUZZ_CHECK(sameText(scan[i].values[0], results[i].values[0]));
  }
  ZELK_FUZZ_CHECK(scan[i].code == ZDLookupResult::End);
  if (wantSafezone) ZELK_FUZZ_CHECK(memcmp(&scanSafezone, &safezone, sizeof(float)) == 0);
  ZDFreeResults(scan);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gPath = zelk::fuzz::scratchDirectory("zonedb") + "/db.bin";
  zelk::fuzz::mapExactly(gPath);
  // Every open prints a diagnostic line; keep the fuzzer's output readable.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t fileSize = size >= kControlSize ? size - kControlSize : size;
  FuzzedDataProvider control(data + fileSize, size - fileSize);

  std::vector<uint8_t> file(data, data + fileSize);
  const uint8_t patch = control.ConsumeIntegral<uint8_t>();
  if (patch >= 0xC0 && file.size() > kPrecisionOffset) {
    file[kPrecisionOffset] = control.ConsumeIntegral<uint8_t>();
  }
  zelk::fuzz::writeWhole(gPath, file.data(), file.size());

  const int freeBefore = zelk::fuzz::lowestFreeDescriptor();
  ZDDatabase* db = ZDOpenDatabase(gPath.c_str());
  if (db != nullptr) {
    ZELK_FUZZ_CHECK(zelk::fuzz::liveExactMappings() == 1);  // the copy stands in for the mapping
    ZELK_FUZZ_CHECK(db->precision >= 1 && db->precision <= 31);
    ZELK_FUZZ_CHECK(db->length + 20 == static_cast<int64_t>(file.size()));
    ZELK_FUZZ_CHECK(db->bboxOffset <= db->metadataOffset && db->metadataOffset <= db->dataOffset &&
                    db->dataOffset <= db->length);
    ZELK_FUZZ_CHECK(ZDGetChecksum(db) == ZDGetMapping(db) + db->length);
    (void)ZDgetDBVersion(db);
    (void)ZDGetTableType(db);
    if (ZDGetNotice(db) != nullptr) (void)strlen(ZDGetNotice(db));

    const int points = control.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < points; ++i) {
      const float latitude = pickCoordinate(control, 90.0f);
      const float longitude = pickCoordinate(control, 180.0f);
      float safezone = -1.0f;
      const bool wantSafezone = control.ConsumeBool() || i == 0;
      ZDResult* results = ZDLookup(db, latitude, longitude, wantSafezone ? &safezone : nullptr);
      checkResults(db, results);
      if (wantSafezone) ZELK_FUZZ_CHECK(safezone >= 0.0f);
      checkAgainstScan(db, latitude, longitude, wantSafezone, results, safezone);
      ZDFreeResults(results);

      const char* band = GetEtcAreaTimezone(db, longitude, latitude);
      ZELK_FUZZ_CHECK(band != nullptr);
      (void)strlen(band);
    }

    const int parses = control.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < parses; ++i) {
      uint32_t position = control.ConsumeBool() ? control.ConsumeIntegral<uint32_t>()
                                                : control.ConsumeIntegralInRange<uint32_t>(
                                                      0, static_cast<uint32_t>(db->length));
      const uint32_t start = position;
      char* text = ZDParseString(db, &position);
      if (text != nullptr) {
        ZELK_FUZZ_CHECK(strlen(text) <= 256);
        ZELK_FUZZ_CHECK(position > start && position <= static_cast<uint64_t>(db->length));
        free(text);
      }
    }
    ZDCloseDatabase(db);
  }
  ZELK_FUZZ_CHECK(zelk::fuzz::liveExactMappings() == 0);
  ZELK_FUZZ_CHECK(zelk::fuzz::lowestFreeDescriptor() == freeBefore);
  return 0;
}
