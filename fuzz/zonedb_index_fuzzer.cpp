// The zone database's index file on arbitrary databases and arbitrary
// damage. The input is a database file followed by a control trailer of
// kControlSize bytes that picks the damage done to the database's index file
// (bytes changed, the file cut or lengthened, the CRC made to match again or
// not) and the lookup points. Inputs shorter than the trailer are a database
// with an empty trailer.
//
// Checked on every run, with both files mapped as exact heap copies (see
// exact_mapping.h) so that any read past either file's bytes is reported:
// - the index file written for the database attaches, and every lookup
//   through it answers as the plain scan does (records, codes, zone
//   offsets, values, safezone bits);
// - a damaged copy, its CRC made to match again or not, may be attached
//   (the open checks its header alone); every lookup through it answers as
//   the plain scan does, its rows' claims checked against the database on
//   first use, from the first lookup on;
// - the same copy with every claim and its CRC checked at once is refused
//   when its CRC was not made to match again (up to three bits flipped,
//   the file cut or lengthened) and whenever the attach above refused it,
//   answers as the plain scan does whenever it is let through, and the
//   file as written always is;
// - damage may instead be one forgery aimed at a looked-up cell (see
//   index_forgeries.h), its CRC made anew, whose points are looked up too;
// - no lookup through an attached index tests more polygons or vertices
//   than the plain scan;
// - no leak, no descriptor left open, every mapping released.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "exact_mapping.h"
#include "fuzz_support.h"
#include "index_forgeries.h"
#include "timezone/crc32c.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_internal.h"

namespace {

constexpr size_t kControlSize = 64;

std::string gDatabasePath;
std::string gIndexPath;

float pickCoordinate(FuzzedDataProvider& control, float range) {
  static const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   0.0f,
                                   range,
                                   -range,
                                   1e30f,
                                   -1e30f};
  const uint8_t kind = control.ConsumeIntegral<uint8_t>();
  if (kind < 16) return kSpecial[kind % (sizeof(kSpecial) / sizeof(kSpecial[0]))];
  if (kind < 200) return control.ConsumeFloatingPointInRange<float>(-range * 1.05f, range * 1.05f);
  uint32_t bits = control.ConsumeIntegral<uint32_t>();
  float value;
  memcpy(&value, &bits, sizeof(value));
  return value;
}

void checkWellFormed(const ZDDatabase* db, const ZDResult* results) {
  ZELK_FUZZ_CHECK(results != nullptr);
  const ZDResult* r = results;
  for (; r->code != ZDLookupResult::End; ++r) {
    ZELK_FUZZ_CHECK(r->code == ZDLookupResult::InZone ||
                    r->code == ZDLookupResult::OnBorderVertex ||
                    r->code == ZDLookupResult::OnBorderSegment);
    ZELK_FUZZ_CHECK(r->fieldCount == db->fieldCount && r->fieldNames == db->fieldNames);
    if (r->values != nullptr && r->values[0] != nullptr) {
      ZELK_FUZZ_CHECK(strlen(r->values[0]) <= 256);
    }
  }
  ZELK_FUZZ_CHECK(r->fieldCount == 0 && r->fieldNames == nullptr && r->values == nullptr);
}

bool sameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

// Looks the point up through whatever index the database has, checks the
// answer's form and that it took no more work than the plain scan (the
// polygons tested and their vertices; twice that where the index gave the
// point up to the plain scan), and, when `exact`, that it is the plain
// scan's.
void lookUp(const ZDDatabase* db, float latitude, float longitude, bool wantSafezone, bool exact) {
  float safezone = -1.0f, scanSafezone = -1.0f;
  ZDLookupWork work{}, scanWork{};
  ZDResult* results =
      ZDLookupCounted(db, latitude, longitude, wantSafezone ? &safezone : nullptr, true, &work);
  checkWellFormed(db, results);
  ZDResult* scan = ZDLookupCounted(db, latitude, longitude, wantSafezone ? &scanSafezone : nullptr,
                                   false, &scanWork);
  ZELK_FUZZ_CHECK(scan != nullptr);
  ZELK_FUZZ_CHECK(scanWork.scanned);
  const uint64_t times = work.scanned ? 2 : 1;
  ZELK_FUZZ_CHECK(work.polygons <= times * scanWork.polygons);
  ZELK_FUZZ_CHECK(work.vertices <= times * scanWork.vertices);
  if (exact) {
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
  }
  ZDFreeResults(scan);
  ZDFreeResults(results);
}

void writeIndex(const std::vector<uint8_t>& bytes) {
  zelk::fuzz::writeWhole(gIndexPath, bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = zelk::fuzz::scratchDirectory("zonedb_index");
  gDatabasePath = dir + "/db.bin";
  gIndexPath = dir + "/db.idx";
  zelk::fuzz::mapExactly(gDatabasePath);
  zelk::fuzz::mapExactly(gIndexPath);
  ZDSetDiagnosticStream(fopen("/dev/null", "w"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t fileSize = size >= kControlSize ? size - kControlSize : size;
  FuzzedDataProvider control(data + fileSize, size - fileSize);
  zelk::fuzz::writeWhole(gDatabasePath, data, fileSize);
  const int freeBefore = zelk::fuzz::lowestFreeDescriptor();

  ZDDatabase* db = ZDOpenDatabaseUnindexed(gDatabasePath.c_str());
  if (db == nullptr) {
    ZELK_FUZZ_CHECK(zelk::fuzz::liveExactMappings() == 0);
    ZELK_FUZZ_CHECK(zelk::fuzz::lowestFreeDescriptor() == freeBefore);
    return 0;
  }
  ZELK_FUZZ_CHECK(ZDGetIndexOrigin(db) == ZDIndexOrigin::None);
  uint8_t* made = nullptr;
  size_t madeSize = 0;
  const ZDIndexStatus status = ZDMakeIndexBytes(db, &made, &madeSize);
  ZELK_FUZZ_CHECK(status == ZDIndexStatus::Ok || status == ZDIndexStatus::NotIndexable ||
                  status == ZDIndexStatus::TooLarge);
  if (status != ZDIndexStatus::Ok) {
    lookUp(db, pickCoordinate(control, 90.0f), pickCoordinate(control, 180.0f), true, true);
    ZDCloseDatabase(db);
    ZELK_FUZZ_CHECK(zelk::fuzz::liveExactMappings() == 0);
    ZELK_FUZZ_CHECK(zelk::fuzz::lowestFreeDescriptor() == freeBefore);
    return 0;
  }
  const std::vector<uint8_t> good(made, made + madeSize);
  free(made);

  // The index as written: attached, and exact.
  writeIndex(good);
  ZELK_FUZZ_CHECK(ZDAttachIndexFile(db, gIndexPath.c_str()) == ZDIndexStatus::Ok);
  ZELK_FUZZ_CHECK(ZDGetIndexOrigin(db) == ZDIndexOrigin::File);
  ZELK_FUZZ_CHECK(zelk::fuzz::liveExactMappings() == 2);
  struct Point {
    float latitude, longitude;
    bool wantSafezone;
  };
  std::vector<Point> points;
  const int count = control.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < count; ++i) {
    const float latitude = pickCoordinate(control, 90.0f);
    const float longitude = pickCoordinate(control, 180.0f);
    points.push_back({latitude, longitude, i == 0 || control.ConsumeBool()});
  }
  for (const Point& p : points) lookUp(db, p.latitude, p.longitude, p.wantSafezone, true);
  ZDCloseDatabase(db);

  // A damaged copy, on a fresh handle without an index.
  std::vector<uint8_t> damaged = good;
  const uint8_t how = control.ConsumeIntegral<uint8_t>();
  // Bits 3-5: one forgery aimed at a looked-up cell, in place of the damage
  // below.
  const auto forgery = static_cast<zelk::fuzz::Forgery>(
      (how >> 3) % static_cast<uint8_t>(zelk::fuzz::Forgery::kCount));
  const bool aimed = forgery != zelk::fuzz::Forgery::None;
  // Without a new CRC the damage is up to three flipped bits, which CRC-32C
  // detects at any length this file can have; with one, any bytes.
  const bool resealed = aimed || (how & 4) != 0;
  if (!aimed && (how & 3) == 1) {
    damaged.resize(control.ConsumeIntegralInRange<size_t>(0, good.size()));
  }
  if (!aimed && (how & 3) == 2) damaged.push_back(control.ConsumeIntegral<uint8_t>());
  const int changes = aimed ? 0 : control.ConsumeIntegralInRange<int>(0, resealed ? 6 : 3);
  for (int i = 0; i < changes && !damaged.empty(); ++i) {
    // Half the changes in the header, where every field is checked.
    const size_t range =
        control.ConsumeBool() ? std::min<size_t>(damaged.size(), 256) : damaged.size();
    const size_t at = control.ConsumeIntegralInRange<size_t>(0, range - 1);
    const uint8_t bit = static_cast<uint8_t>(1u << control.ConsumeIntegralInRange<int>(0, 7));
    damaged[at] ^= resealed ? control.ConsumeIntegralInRange<uint8_t>(1, 255) : bit;
  }
  if (!aimed && resealed && damaged.size() >= 4) {
    const uint32_t crc = ZDCrc32c(0, damaged.data(), damaged.size() - 4);
    memcpy(&damaged[damaged.size() - 4], &crc, 4);
  }
  if (aimed) {
    // With and without the safezone: the walk of a long polygon differs.
    ZDDatabase* source = ZDOpenDatabaseUnindexed(gDatabasePath.c_str());
    ZELK_FUZZ_CHECK(source != nullptr);
    for (const zelk::fuzz::AimedPoint& p : zelk::fuzz::Forge(forgery, control, source, &damaged)) {
      points.push_back({p.latitude, p.longitude, false});
      points.push_back({p.latitude, p.longitude, true});
    }
    ZDCloseDatabase(source);
  }
  writeIndex(damaged);
  db = ZDOpenDatabaseUnindexed(gDatabasePath.c_str());
  ZELK_FUZZ_CHECK(db != nullptr);
  const ZDIndexStatus attached = ZDAttachIndexFile(db, gIndexPath.c_str());
  if (damaged == good) ZELK_FUZZ_CHECK(attached == ZDIndexStatus::Ok);
  ZELK_FUZZ_CHECK((attached == ZDIndexStatus::Ok) == (ZDGetIndexOrigin(db) == ZDIndexOrigin::File));
  // Whatever the file holds, its rows are checked before they answer.
  for (const Point& p : points) lookUp(db, p.latitude, p.longitude, p.wantSafezone, true);
  ZDCloseDatabase(db);

  // The same copy with every claim and its CRC checked at once: whatever
  // it lets through answers as the plain scan, chain records included.
  db = ZDOpenDatabaseUnindexed(gDatabasePath.c_str());
  ZELK_FUZZ_CHECK(db != nullptr);
  ZDIndexPolicy claims{false, false, 0};
  claims.checkClaims = true;
  const ZDIndexStatus checked = ZDAttachIndexFileWith(db, gIndexPath.c_str(), &claims);
  if (damaged == good) ZELK_FUZZ_CHECK(checked == ZDIndexStatus::Ok);
  // Checks beyond the header never let through what it refuses, nor a file
  // damaged at rest.
  if (attached != ZDIndexStatus::Ok) ZELK_FUZZ_CHECK(checked != ZDIndexStatus::Ok);
  if (!resealed && damaged != good) ZELK_FUZZ_CHECK(checked != ZDIndexStatus::Ok);
  ZELK_FUZZ_CHECK((checked == ZDIndexStatus::Ok) == (ZDGetIndexOrigin(db) == ZDIndexOrigin::File));
  for (const Point& p : points) lookUp(db, p.latitude, p.longitude, p.wantSafezone, true);
  ZDCloseDatabase(db);

  ZELK_FUZZ_CHECK(zelk::fuzz::liveExactMappings() == 0);
  ZELK_FUZZ_CHECK(zelk::fuzz::lowestFreeDescriptor() == freeBefore);
  return 0;
}
