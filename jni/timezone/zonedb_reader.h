// Reader internals shared by the plain lookup (zonedb.cpp) and the index that
// speeds it up (zonedb_index.cpp): decoding numbers in place from the
// mapping, the lookup's state and records, and the polygon test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "timezone/zonedb.h"
#include "timezone/zonedb_format.h"

// Functions of the lookup's inner loops, inlined wherever they are used.
#define ZD_HOT inline __attribute__((always_inline))

namespace zd {

// ---------------------------------------------------------------------------
// Numbers.

// Reads the variable-length number starting at `position`: 7 bits per byte,
// least significant group first, bit 7 set on all bytes but the last. Every
// byte taken lies before db->length. Returns the value and its byte count.
// Numbers are read once per vertex in every lookup: always inlined.

ZD_HOT bool ReadNumberAt(const ZDDatabase* db, uint64_t position, uint32_t* value, uint32_t* size) {
  const uint64_t length = static_cast<uint64_t>(db->length);
  if (position + kZDMaxNumberBytes <= length) {
    // All five bytes a number may take lie inside the data: no further
    // bound checks are needed byte by byte.
    const uint8_t* bytes = db->mapping + position;
    uint32_t result = 0;
    for (uint32_t i = 0; i < kZDMaxNumberBytes; ++i) {
      const uint8_t byte = bytes[i];
      result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        *value = result;
        *size = i + 1;
        return true;
      }
    }
    return false;  // a sixth byte would not fit in 32 bits
  }
  uint32_t result = 0;
  for (uint32_t i = 0; i < kZDMaxNumberBytes; ++i) {
    const uint64_t at = position + i;
    if (at >= length) return false;
    const uint8_t byte = db->mapping[at];
    result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      *size = i + 1;
      return true;
    }
  }
  return false;
}

// Reads an unsigned number at *position and advances past it.
ZD_HOT bool ReadUnsigned(const ZDDatabase* db, uint32_t* position, uint32_t* value) {
  uint32_t size;
  if (!ReadNumberAt(db, *position, value, &size)) return false;
  *position += size;
  return true;
}

// A signed number is a magnitude in the upper 31 bits and a sign in bit 0
// (so -n is stored as 2n + 1 and a stored 1 means 0); not zig-zag.
ZD_HOT int32_t SignedOf(uint32_t raw) {
  const int32_t magnitude = static_cast<int32_t>(raw >> 1);
  return (raw & 1) ? -magnitude : magnitude;
}

ZD_HOT bool ReadSigned(const ZDDatabase* db, uint32_t* position, int32_t* value) {
  uint32_t raw;
  if (!ReadUnsigned(db, position, &raw)) return false;
  *value = SignedOf(raw);
  return true;
}

// A vertex is stored as two signed numbers, the steps in latitude and
// longitude from the vertex before. Wherever 16 bytes of data follow the
// position, both are read from word loads: most steps take one byte and
// most others two, and a number of one or two bytes is read without a
// branch on which, a coin toss the branch predictor would lose once in ten
// numbers on a border's vertices. The value and the bytes taken are those of
// ReadSigned, number for number; elsewhere ReadSigned itself reads them.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The number whose first byte is the low byte of `word`; false when none of
// its first five bytes ends it.
ZD_HOT bool DecodeNumberWord(uint64_t word, uint32_t* value, uint32_t* size) {
  if ((word & 0x8080) != 0x8080) {
    // One byte, or two: the second byte's bits count only when the first
    // byte says it goes on.
    const uint32_t two = static_cast<uint32_t>(word >> 7) & 1;
    *value = static_cast<uint32_t>(word & 0x7F) |
             (static_cast<uint32_t>(word >> 1) & 0x3F80 & (0u - two));
    *size = 1 + two;
    return true;
  }
  const uint64_t ends = ~word & 0x0000008080808080ull;  // bit 7 clear, first five bytes
  if (ends == 0) return false;
  const uint64_t x = word & (ends ^ (ends - 1));  // the bytes up to the first end
  // Each byte's seven bits moved beside the ones before; as in ReadNumberAt,
  // a fifth byte gives its low four bits only.
  *value = static_cast<uint32_t>((x & 0x7F) | ((x >> 1) & 0x3F80) | ((x >> 2) & 0x1FC000) |
                                 ((x >> 3) & 0xFE00000) | ((x >> 4) & 0xF0000000));
  *size = (static_cast<uint32_t>(__builtin_ctzll(ends)) + 1) / 8;
  return true;
}
#endif

ZD_HOT bool ReadVertexStep(const ZDDatabase* db, uint32_t* position, int32_t* stepLat,
                           int32_t* stepLon) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (uint64_t{*position} + 16 <= static_cast<uint64_t>(db->length)) {
    const uint8_t* bytes = db->mapping + *position;
    uint64_t word;
    memcpy(&word, bytes, sizeof(word));
    uint32_t rawLat, latSize, rawLon, lonSize;
    if (!DecodeNumberWord(word, &rawLat, &latSize)) return false;
    memcpy(&word, bytes + latSize, sizeof(word));  // latSize <= 5: inside the 16 bytes
    if (!DecodeNumberWord(word, &rawLon, &lonSize)) return false;
    *stepLat = SignedOf(rawLat);
    *stepLon = SignedOf(rawLon);
    *position += latSize + lonSize;
    return true;
  }
#endif
  return ReadSigned(db, position, stepLat) && ReadSigned(db, position, stepLon);
}

// ---------------------------------------------------------------------------
// Lookup state.

struct Vertex {
  int32_t lat;
  int32_t lon;
};

// Coordinates are accumulated with two's-complement wrap-around, as the
// device does, without signed overflow.
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

struct LookupState {
  const ZDDatabase* db;
  int32_t latF;  // the point in units, for the bounding boxes
  int32_t lonF;
  Vertex p;  // the test point: 3 longitude units west of lonF
  bool wantDistance;
  bool pointIsSmall;  // both coordinates of p within [-2^23, 2^23)
  uint64_t best;      // smallest squared distance so far
};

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

// A long polygon is cut into chains of kChainVertices consecutive vertices;
// the index keeps a record per chain (see zonedb_index.cpp) that lets the
// polygon test step over a chain that cannot change its answer.
constexpr uint32_t kChainVertices = 32;

// Chain j (j >= 1) starts at the edge from vertex jK-1, its base, and its box
// holds the base and the chain's vertices; chain 0 has no edge into it, and
// its record holds the first vertex in place of a base. A lookup that finds
// the test point strictly outside a chain's box, and the box farther than the
// nearest edge so far, steps over the chain without decoding it: inside such
// a box every vertex lies in two neighbouring quadrants, so the chain's
// quadrant steps add up to the step from its base to its last vertex, no
// vertex is the point, no edge jumps two quadrants and no edge is nearer.
// Record j of a polygon with C chains is chain j; record C holds the last
// vertex as its base.
struct Chain {
  uint32_t position;  // where the step of the chain's first vertex is stored
  int32_t baseLat, baseLon;
  int32_t minLat, minLon, maxLat, maxLon;
};

enum class PolygonOutcome { ReadFailed, NoResult, Result };

// The exact test of the ring of `count` vertices whose first step is at
// `position`; with `chains` (count / kChainVertices rounded up, plus one
// records), chains that cannot matter are stepped over.
PolygonOutcome TestPolygon(LookupState* state, uint32_t position, uint32_t count,
                           const Chain* chains, ZDLookupResult* code);

// Where the text of the string at *position lies (see zonedb.cpp).
bool LocateString(const ZDDatabase* db, uint32_t* position, bool* isInline, uint64_t* textStart,
                  uint32_t* textLength, bool* textOk);

// The lookup through the database's index: false when the index cannot
// answer this point (or shows damage), and the plain scan must; the records
// and state it left are then to be discarded.
bool IndexLookup(LookupState* state, const ZDIndex* index, ResultList* list);

// Releases an index record and the memory or mapping it holds; null is
// ignored.
void ReleaseIndex(ZDIndex* index);

// Where the first value of zone number `zone` (see ResultList::loneZone)
// lies; false when the index does not know.
bool IndexZoneText(const ZDDatabase* db, uint32_t zone, uint64_t* textStart, uint32_t* textLength);

}  // namespace zd
