// The records a lookup finds, gathered before its answer is made: shared by
// the plain scan (zonedb.cpp) and the index lookup (zonedb_index.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "timezone/zonedb.h"

namespace zd {

// Records found so far. They are gathered on the stack (on the heap once
// there are more than a few) and copied into the caller's array at the end,
// which is then allocated once at its final size: most points lie in one or
// two zones, and an exact-size allocation is served from the allocator's
// per-thread cache without splitting or merging chunks.
constexpr size_t kInlineRecords = 8;

constexpr uint32_t kNoZone = UINT32_MAX;

struct ResultList {
  ZDResult* records;
  size_t count;
  size_t capacity;
  // The zone number (see the index's zone table) of the lone record, when it is known.
  uint32_t loneZone;
  ZDResult inlineRecords[kInlineRecords];

  ResultList() : records(inlineRecords), count(0), capacity(kInlineRecords), loneZone(kNoZone) {}
  ~ResultList() {
    if (records != inlineRecords) free(records);
  }
  void Clear() {
    count = 0;
    loneZone = kNoZone;
  }
  ResultList(const ResultList&) = delete;
  ResultList& operator=(const ResultList&) = delete;
};

// Appends a record. False when out of memory.
inline bool AppendResult(ResultList* list, ZDLookupResult code, uint32_t zoneOffset,
                         const ZDDatabase* db) {
  if (list->count == list->capacity) {
    const size_t capacity = list->capacity * 2;
    const bool onStack = list->records == list->inlineRecords;
    void* grown = onStack ? malloc(capacity * sizeof(ZDResult))
                          : realloc(list->records, capacity * sizeof(ZDResult));
    if (grown == nullptr) return false;
    if (onStack) memcpy(grown, list->inlineRecords, sizeof(list->inlineRecords));
    list->records = static_cast<ZDResult*>(grown);
    list->capacity = capacity;
  }
  list->records[list->count++] =
      ZDResult{code, zoneOffset, db->fieldCount, db->fieldNames, nullptr};
  return true;
}

// Folds the records of each zone into one, in place, and gives how many are
// left: a border code wins, otherwise the zone holds the point when its
// outlines outnumber its excluded areas (or the other way round: a lone
// counter-clockwise outline still counts as in zone). Zones that cancel out
// are dropped. The order of first appearance is kept. For any record with a
// ZDLookupResult `code` and a uint32_t `zoneOffset`.
template <typename Record>
size_t FoldRecordsByZone(Record* records, size_t count) {
  if (count == 1) {
    // A lone record: an outline or an excluded area alone folds to in zone.
    if (records[0].code == ZDLookupResult::InExcludedZone) records[0].code = ZDLookupResult::InZone;
    return 1;
  }
  for (size_t i = 0; i < count; ++i) {
    if (records[i].code == ZDLookupResult::Ignore) continue;
    const uint32_t zone = records[i].zoneOffset;
    int32_t tally = 0;
    bool onBorder = false;
    ZDLookupResult borderCode = ZDLookupResult::Ignore;
    for (size_t j = i; j < count; ++j) {
      if (records[j].zoneOffset != zone) continue;
      if (records[j].code == ZDLookupResult::InZone) {
        tally += 1;
      } else if (records[j].code == ZDLookupResult::InExcludedZone) {
        tally -= 1;
      } else {
        onBorder = true;
        borderCode = records[j].code;
      }
      records[j].code = ZDLookupResult::Ignore;
    }
    if (onBorder) {
      records[i].code = borderCode;
    } else if (tally != 0) {
      records[i].code = ZDLookupResult::InZone;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (records[i].code != ZDLookupResult::Ignore) records[kept++] = records[i];
  }
  return kept;
}

}  // namespace zd
