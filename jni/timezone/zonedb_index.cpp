// The zone database's index as its lookups read it: the checks of a buffer
// (an index file mapped read-only, or memory) against its database, and the
// lookup through its grid. Every answer through the index equals the plain
// scan's (zonedb.cpp), bit for bit.

#include "timezone/zonedb_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// ZD_PLAIN_BOX_TESTS builds the plain loop of BlockHolds in place of the
// vector instructions, so that it can be checked against them.
#if defined(__SSE2__) && !defined(ZD_PLAIN_BOX_TESTS)
#define ZD_BOX_TESTS_SSE2 1
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__) && !defined(ZD_PLAIN_BOX_TESTS)
#define ZD_BOX_TESTS_NEON 1
#include <arm_neon.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "timezone/crc32c.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_index_lookup.h"
#include "timezone/zonedb_internal.h"
#include "timezone/zonedb_polygon.h"
#include "timezone/zonedb_reader.h"
#include "timezone/zonedb_results.h"

using namespace zd;  // the layout's names

// The index a database's lookups read: a view of the sections of a buffer
// (see above), with the geometry that was checked against the database.
struct ZDIndex {
  const uint8_t* buffer;
  size_t bufferSize;
  ZDIndexOrigin kind;  // File: mapped (munmap); Memory: allocated (free)
  const ZDIndexEntry* entries;
  uint32_t entryCount;
  // Bit maps of cells with their running counts, as in GridBuild.
  const uint64_t* occupied;
  const uint32_t* occupiedBefore;
  const uint64_t* moreCells;
  const uint32_t* moreCellsBefore;
  const uint64_t* wholeCells;
  const uint32_t* wholeCellsBefore;
  const ZDRefBlock* firstBlocks;  // one per occupied cell, in cell order
  const ZDRefBlock* moreBlocks;   // the references after a cell's first eight, in entry order
  // Per cell with further blocks (by MoreRank), and one past the last: the
  // number of its first further block; they run up to the next one's.
  const uint32_t* moreStart;
  const uint32_t* wholeEntry;  // per whole cell: the entry whose box covers it
  uint32_t moreCellCount;
  uint32_t wholeCellCount;
  uint32_t occupiedCells;
  uint32_t moreBlockCount;
  uint32_t referenceCount;
  const ZDZoneText* zones;
  uint32_t zoneCount;
  const Chain* chains;
  uint32_t chainCount;
  uint32_t rectangleCount;
  int64_t origin;  // see GridGeometry
  int64_t span;
  uint32_t shift;
  uint32_t quantumShift;
  uint32_t cellsPerAxis;
};

namespace {

// Whether the running counts of a bit map of cells are its bits' and end at
// `count`, with no bit set past the last cell.
bool RanksHold(const uint64_t* bits, const uint32_t* before, uint32_t cellsPerAxis,
               uint32_t count) {
  const uint64_t cells = uint64_t{cellsPerAxis} * cellsPerAxis;
  const uint64_t words = OccupiedWords(cellsPerAxis);
  uint64_t running = 0;
  for (uint64_t w = 0; w < words; ++w) {
    if (before[w] != running) return false;
    running += CountBits(bits[w]);
  }
  return running == count && (cells % 64 == 0 || (bits[words - 1] >> (cells % 64)) == 0);
}

// Checks a buffer against the database and fills the view. Every field of
// the header is checked before anything it locates is read.
ZDIndexStatus CheckBuffer(const ZDDatabase* db, const uint8_t* buffer, size_t size, ZDIndex* view) {
  if (size < sizeof(kIndexMagic) || memcmp(buffer, kIndexMagic, sizeof(kIndexMagic)) != 0) {
    return ZDIndexStatus::Foreign;
  }
  if (size < sizeof(IndexFileHeader) + kCrcSize) return ZDIndexStatus::Truncated;
  IndexFileHeader h;
  memcpy(&h, buffer, sizeof(h));
  if (h.formatVersion != kIndexFormatVersion || h.headerBytes != sizeof(IndexFileHeader) ||
      h.sectionCount != kSectionCount) {
    return ZDIndexStatus::Foreign;
  }
  if (h.fileBytes != size) return ZDIndexStatus::Truncated;
  if (h.databaseLength != db->length || h.precision != db->precision ||
      memcmp(h.databaseDigest, db->checksum, kZDDigestSize) != 0) {
    return ZDIndexStatus::Stale;
  }
  uint32_t stored;
  memcpy(&stored, buffer + size - kCrcSize, kCrcSize);
  if (ZDCrc32c(0, buffer, size - kCrcSize) != stored) return ZDIndexStatus::Damaged;

  // A whole file of this format; from here on its structure is checked.
  const GridGeometry g = GeometryFor(db->precision);
  if (h.shift != g.shift || h.quantumShift != g.quantumShift || h.cellsPerAxis != g.cellsPerAxis ||
      h.entryCount > kMaxGridEntries) {
    return ZDIndexStatus::Damaged;
  }
  uint64_t bytes[kSectionCount];
  ExpectedSectionBytes(h, bytes);
  const uint64_t end = size - kCrcSize;
  for (uint32_t s = 0; s < kSectionCount; ++s) {
    const SectionPlace& place = h.sections[s];
    if (place.bytes != bytes[s] || place.offset % kSectionAlignment != 0 ||
        place.offset < sizeof(IndexFileHeader) || place.offset > end ||
        place.bytes > end - place.offset) {
      return ZDIndexStatus::Damaged;
    }
  }
  auto at = [&](Section s) { return buffer + h.sections[s].offset; };
  view->buffer = buffer;
  view->bufferSize = size;
  view->entries = reinterpret_cast<const ZDIndexEntry*>(at(kEntries));
  view->entryCount = h.entryCount;
  view->occupied = reinterpret_cast<const uint64_t*>(at(kOccupied));
  view->occupiedBefore = reinterpret_cast<const uint32_t*>(at(kOccupiedBefore));
  view->firstBlocks = reinterpret_cast<const ZDRefBlock*>(at(kFirstBlocks));
  view->moreBlocks = reinterpret_cast<const ZDRefBlock*>(at(kMoreBlocks));
  view->moreCells = reinterpret_cast<const uint64_t*>(at(kMoreCells));
  view->moreCellsBefore = reinterpret_cast<const uint32_t*>(at(kMoreCellsBefore));
  view->moreStart = reinterpret_cast<const uint32_t*>(at(kMoreStart));
  view->moreCellCount = h.moreCellCount;
  view->wholeCells = reinterpret_cast<const uint64_t*>(at(kWholeCells));
  view->wholeCellsBefore = reinterpret_cast<const uint32_t*>(at(kWholeCellsBefore));
  view->wholeEntry = reinterpret_cast<const uint32_t*>(at(kWholeEntry));
  view->wholeCellCount = h.wholeCellCount;
  view->occupiedCells = h.occupiedCells;
  view->moreBlockCount = h.moreBlockCount;
  view->referenceCount = h.referenceCount;
  view->zones = reinterpret_cast<const ZDZoneText*>(at(kZones));
  view->zoneCount = h.zoneCount;
  view->chains = reinterpret_cast<const Chain*>(at(kChains));
  view->chainCount = h.chainCount;
  view->rectangleCount = h.rectangleCount;
  view->origin = g.origin;
  view->span = g.span;
  view->shift = g.shift;
  view->quantumShift = g.quantumShift;
  view->cellsPerAxis = g.cellsPerAxis;

  // The rank of a cell (its first block, its word in moreStart or in
  // wholeEntry) must lie below the count of its bit map.
  if (!RanksHold(view->occupied, view->occupiedBefore, g.cellsPerAxis, h.occupiedCells) ||
      !RanksHold(view->moreCells, view->moreCellsBefore, g.cellsPerAxis, h.moreCellCount) ||
      !RanksHold(view->wholeCells, view->wholeCellsBefore, g.cellsPerAxis, h.wholeCellCount)) {
    return ZDIndexStatus::Damaged;
  }
  return ZDIndexStatus::Ok;
}

// Takes the buffer into a new index record that owns it; null when the
// buffer does not pass (the status says why) or memory runs out.
ZDIndex* AdoptBuffer(const ZDDatabase* db, const uint8_t* buffer, size_t size, ZDIndexOrigin kind,
                     ZDIndexStatus* status) {
  ZDIndex* index = static_cast<ZDIndex*>(calloc(1, sizeof(ZDIndex)));
  if (index == nullptr) {
    *status = ZDIndexStatus::NoMemory;
    return nullptr;
  }
  *status = CheckBuffer(db, buffer, size, index);
  if (*status != ZDIndexStatus::Ok) {
    free(index);
    return nullptr;
  }
  index->kind = kind;
  return index;
}

void Replace(ZDDatabase* db, ZDIndex* index) {
  zd::ReleaseIndex(db->index);
  db->index = index;
}

// Whether the point lies strictly inside the rectangle of the entry's box
// with its east side `east`; if so, appends its record and lowers the
// distance to its nearest side. Coordinates may be relative to any corner,
// the point's and the rectangle's alike. False when out of memory.
struct RectangleHit {
  bool inside;
  bool appended;
};
ZD_HOT RectangleHit TestRectangle(LookupState* state, Vertex p, int32_t minLat, int32_t minLon,
                                  int32_t maxLat, int32_t east, uint32_t direction,
                                  uint32_t zoneRun, ResultList* list) {
  if (!(minLat < p.lat && p.lat < maxLat && minLon < p.lon && p.lon < east)) return {false, false};
  if (state->wantDistance) {
    const uint64_t south = static_cast<uint64_t>(p.lat - minLat);
    const uint64_t north = static_cast<uint64_t>(maxLat - p.lat);
    const uint64_t west = static_cast<uint64_t>(p.lon - minLon);
    const uint64_t eastward = static_cast<uint64_t>(east - p.lon);
    const uint64_t nearest = std::min(std::min(south * south, north * north),
                                      4 * std::min(west * west, eastward * eastward));
    if (nearest < state->best) state->best = nearest;
  }
  const ZDLookupResult code = direction == kShapeClockwiseRectangle
                                  ? ZDLookupResult::InZone
                                  : ZDLookupResult::InExcludedZone;
  return {true, AppendResult(list, code, zoneRun, state->db)};
}

// Bit k set when box k of the block holds the point (closed boxes).
ZD_HOT uint32_t BlockHolds(const ZDRefBlock& block, int16_t lat, int16_t lon) {
#if defined(ZD_BOX_TESTS_SSE2)
  const __m128i pointLat = _mm_set1_epi16(lat), pointLon = _mm_set1_epi16(lon);
  const __m128i minLat = _mm_load_si128(reinterpret_cast<const __m128i*>(block.minLat));
  const __m128i minLon = _mm_load_si128(reinterpret_cast<const __m128i*>(block.minLon));
  const __m128i maxLat = _mm_load_si128(reinterpret_cast<const __m128i*>(block.maxLat));
  const __m128i maxLon = _mm_load_si128(reinterpret_cast<const __m128i*>(block.maxLon));
  const __m128i outside = _mm_or_si128(
      _mm_or_si128(_mm_cmpgt_epi16(minLat, pointLat), _mm_cmpgt_epi16(minLon, pointLon)),
      _mm_or_si128(_mm_cmpgt_epi16(pointLat, maxLat), _mm_cmpgt_epi16(pointLon, maxLon)));
  // Lanes of all ones or all zeros pack to bytes of the same.
  const uint32_t outsideBits =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(outside, _mm_setzero_si128())));
  return ~outsideBits & 0xFFu;
#elif defined(ZD_BOX_TESTS_NEON)
  const int16x8_t pointLat = vdupq_n_s16(lat), pointLon = vdupq_n_s16(lon);
  const uint16x8_t outside = vorrq_u16(vorrq_u16(vcgtq_s16(vld1q_s16(block.minLat), pointLat),
                                                 vcgtq_s16(vld1q_s16(block.minLon), pointLon)),
                                       vorrq_u16(vcgtq_s16(pointLat, vld1q_s16(block.maxLat)),
                                                 vcgtq_s16(pointLon, vld1q_s16(block.maxLon))));
  static const uint8_t kLaneBits[8] = {1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x8_t inside = vmvn_u8(vmovn_u16(outside));
  return vaddv_u8(vand_u8(inside, vld1_u8(kLaneBits)));
#else
  uint32_t holds = 0;
  for (uint32_t k = 0; k < kBlockRefs; ++k) {
    const bool in = (block.minLat[k] <= lat) & (block.minLon[k] <= lon) & (block.maxLat[k] >= lat) &
                    (block.maxLon[k] >= lon);
    holds |= static_cast<uint32_t>(in) << k;
  }
  return holds;
#endif
}

// What a step of the grid lookup tells the rest of it.
enum class Step {
  GoOn,      // look at the next reference
  Stop,      // the answer is complete (or memory ran out, where the plain scan stops too)
  Distrust,  // the index names something it does not hold: the plain scan answers
};

// Tests the entry's polygon (reading it from the database) and appends its
// record when it gives a code.
// The polygon is the one at polyRun, with the chain records from `chainRecord`
// on (kNoChains for none); the entry is read only for the zone of an answer.
Step TestPolygonOf(LookupState* state, const ZDIndex* index, const ZDIndexEntry& e,
                   uint32_t polyRun, uint32_t chainRecord, ResultList* list) {
  const ZDDatabase* db = state->db;
  // The chain records are read right after the polygon's first vertices:
  // asked for together.
  if (chainRecord < index->chainCount) __builtin_prefetch(index->chains + chainRecord);
  uint32_t polygon = db->dataOffset + polyRun;
  uint32_t vertexCount = 0;
  // Proven readable when the index was built: a failure here means the
  // index does not belong to this database after all.
  if (!ReadUnsigned(db, &polygon, &vertexCount) || vertexCount > kZDMaxPolygonVertices) {
    return Step::Distrust;
  }
  const Chain* chains = nullptr;
  if (chainRecord != kNoChains) {
    const uint64_t records = (uint64_t{vertexCount} + kChainVertices - 1) / kChainVertices + 1;
    if (chainRecord > index->chainCount || records > index->chainCount - chainRecord) {
      return Step::Distrust;
    }
    chains = index->chains + chainRecord;
  }
  ZDLookupResult code;
  switch (zd::TestPolygon(state, polygon, vertexCount, chains, &code)) {
    case PolygonOutcome::ReadFailed:
      return Step::Distrust;
    case PolygonOutcome::NoResult:
      return Step::GoOn;
    case PolygonOutcome::Result:
      return AppendResult(list, code, e.zoneRun, db) ? Step::GoOn : Step::Stop;
  }
  return Step::Distrust;
}

Step TestEntryPolygon(LookupState* state, const ZDIndex* index, const ZDIndexEntry& e,
                      ResultList* list) {
  return TestPolygonOf(state, index, e, e.polyRun, e.chains, list);
}

// The visit of the plain scan to the entry: its box, then its rectangle or
// its polygon.
ZD_HOT Step TestEntry(LookupState* state, const ZDIndex* index, const ZDIndexEntry& e,
                      ResultList* list) {
  if (e.minLat > state->latF) return Step::Stop;  // the plain scan stops here
  if ((e.minLon > state->lonF) | (e.maxLat < state->latF) | (e.maxLon < state->lonF)) {
    return Step::GoOn;
  }
  if (e.shape != kShapeOutline) {
    const RectangleHit hit =
        TestRectangle(state, state->p, e.minLat, e.minLon, e.maxLat, RectangleEast(e),
                      e.shape & kShapeDirectionMask, e.zoneRun, list);
    if (hit.inside) return hit.appended ? Step::GoOn : Step::Stop;
  }
  return TestEntryPolygon(state, index, e, list);
}

// Asks for what the tests of the boxes that hold the point (bit k of
// `holds` for box k) will read: their entries, and the polygons of those
// read from their entries.
constexpr uint64_t kPolygonPrefetchBytes = 64;
ZD_HOT void PrefetchHits(const LookupState* state, const ZDIndex* index, const ZDRefBlock& block,
                         uint32_t holds) {
  const ZDDatabase* db = state->db;
  const uint64_t dataBytes = static_cast<uint64_t>(db->length) - db->dataOffset;
  for (; holds != 0; holds &= holds - 1) {
    const uint32_t k = static_cast<uint32_t>(__builtin_ctz(holds));
    const uint32_t target = block.target[k];
    const uint32_t entry = target >> kRefEntryShift;
    if (entry < index->entryCount) __builtin_prefetch(index->entries + entry);
    if ((target & kRefKindMask) == kRefEntry && block.zone[k] < dataBytes) {
      // Most polygons a lookup walks take one or two lines of the data.
      const uint8_t* polygon = db->mapping + db->dataOffset + block.zone[k];
      __builtin_prefetch(polygon);
      if (block.zone[k] + kPolygonPrefetchBytes < dataBytes) {
        __builtin_prefetch(polygon + kPolygonPrefetchBytes);
      }
    }
  }
}

// Looks further at the boxes of the block that hold the point (bit k of
// `holds` for box k), in order. `p` is the test point relative to the
// cell's corner.
ZD_HOT Step TestBlockHits(LookupState* state, const ZDIndex* index, const ZDRefBlock& block,
                          uint32_t holds, Vertex p, ResultList* list) {
  while (holds != 0) {
    const uint32_t k = static_cast<uint32_t>(__builtin_ctz(holds));
    holds &= holds - 1;
    const uint32_t target = block.target[k];
    const uint32_t kind = target & kRefKindMask;
    const uint32_t entry = target >> kRefEntryShift;
    if (entry >= index->entryCount) return Step::Distrust;
    if (kind != kRefEntry) {
      const uint32_t zoneNumber = block.zone[k];
      if (zoneNumber >= index->zoneCount) return Step::Distrust;
      const int32_t east =
          block.maxLon[k] - static_cast<int32_t>((target >> kRefInsetShift) & kRefInsetMask);
      const ZDZoneText& zone = index->zones[zoneNumber];
      const RectangleHit hit = TestRectangle(state, p, block.minLat[k], block.minLon[k],
                                             block.maxLat[k], east, kind, zone.zoneRun, list);
      if (hit.inside) {
        if (!hit.appended) return Step::Stop;
        list->loneZone = zoneNumber;  // read when this is the only record
        continue;
      }
      // On or near its sides: the polygon test decides.
      const Step step = TestEntryPolygon(state, index, index->entries[entry], list);
      if (step != Step::GoOn) return step;
      continue;
    }
    if ((target & kRefWalkNow) != 0) {
      const Step step =
          TestPolygonOf(state, index, index->entries[entry], block.zone[k], kNoChains, list);
      if (step != Step::GoOn) return step;
      continue;
    }
    // The relative box may be wider than the entry's: the entry's is tested.
    const Step step = TestEntry(state, index, index->entries[entry], list);
    if (step != Step::GoOn) return step;
  }
  return Step::GoOn;
}

}  // namespace

// The same visit as ScanIndexRange over the whole index, through the grid:
// only the entries listed in the point's cell can hold it, in file order.
// Every box after the first one lying north of the point lies north of it
// too (the plain scan stops there), so a box test fails on them and the
// scan of the blocks ends where a block starts north of the point. A point
// too far outside the grid for relative coordinates is left to the plain
// scan, and so is any lookup that meets a reference the index cannot hold.
bool zd::IndexLookup(LookupState* state, const ZDIndex* index, ResultList* list) {
  const uint32_t row = CellOf(index, state->latF), column = CellOf(index, state->lonF);
  const uint64_t cell = static_cast<uint64_t>(row) * index->cellsPerAxis + column;
  const uint64_t bit = uint64_t{1} << (cell % 64);
  if ((index->occupied[cell / 64] & bit) == 0) {
    if ((index->wholeCells[cell / 64] & bit) == 0) return true;
    // Below wholeCellCount: the counts were checked against the bits at open.
    const uint32_t entry = index->wholeEntry[WholeRank(index, cell)];
    if (entry >= index->entryCount) return false;
    return TestEntry(state, index, index->entries[entry], list) != Step::Distrust;
  }
  // Below occupiedCells: the counts were checked against the bits at open.
  const uint32_t rank = CellRank(index, cell);
  const ZDRefBlock& first = index->firstBlocks[rank];
  // Both lines of the block, asked for together.
  __builtin_prefetch(first.minLat);
  __builtin_prefetch(first.zone);
  const int64_t south = CellCorner(index, row), west = CellCorner(index, column);
  const int64_t relativeLat = RelativeFloor(index, state->latF, south);
  const int64_t relativeLon = RelativeFloor(index, state->lonF, west);
  if (relativeLat <= kRelativeMin || relativeLat >= kRelativeMax || relativeLon <= kRelativeMin ||
      relativeLon >= kRelativeMax) {
    return false;
  }
  const int16_t lat = static_cast<int16_t>(relativeLat), lon = static_cast<int16_t>(relativeLon);
  // The test point relative to the corner; used only with references whose
  // relative coordinates are exact, which are in single units.
  const Vertex p{static_cast<int32_t>(state->p.lat - south),
                 static_cast<int32_t>(state->p.lon - west)};
  // The further blocks, asked for with the first block; their numbers are
  // checked against the blocks here, since a file may lie about them.
  const ZDRefBlock* block = index->moreBlocks;
  const ZDRefBlock* end = block;
  if ((index->moreCells[cell / 64] & bit) != 0) {
    // Below moreCellCount: the counts were checked against the bits at open.
    const uint32_t more = MoreRank(index, cell);
    const uint32_t start = index->moreStart[more], stop = index->moreStart[more + 1];
    if (start > stop || stop > index->moreBlockCount) return false;
    block += start;
    end += stop;
  }
  for (const ZDRefBlock* ahead = block; ahead < end && ahead < block + 2; ++ahead) {
    __builtin_prefetch(ahead->minLat);
    __builtin_prefetch(ahead->zone);
  }
  // The boxes that hold the point are found first, in the first block and
  // in up to kGathered further blocks, and what their tests read is asked
  // for as they are found; then they are tested in order. So the entries
  // and polygons of a cell's hits arrive together, not one after another.
  constexpr uint32_t kGathered = 8;
  const ZDRefBlock* gathered[kGathered];
  uint32_t gatheredHolds[kGathered];
  uint32_t gatheredCount = 0;
  const uint32_t firstHolds = BlockHolds(first, lat, lon);
  PrefetchHits(state, index, first, firstHolds);
  for (; block < end && gatheredCount < kGathered; ++block) {
    if (block->minLat[0] > lat) {
      end = block;  // this block and those after it lie north of the point
      break;
    }
    const uint32_t holds = BlockHolds(*block, lat, lon);
    if (holds == 0) continue;
    PrefetchHits(state, index, *block, holds);
    gathered[gatheredCount] = block;
    gatheredHolds[gatheredCount++] = holds;
  }
  Step step = TestBlockHits(state, index, first, firstHolds, p, list);
  if (step != Step::GoOn) return step == Step::Stop;
  for (uint32_t g = 0; g < gatheredCount; ++g) {
    step = TestBlockHits(state, index, *gathered[g], gatheredHolds[g], p, list);
    if (step != Step::GoOn) return step == Step::Stop;
  }
  for (; block < end; ++block) {
    if (block->minLat[0] > lat) return true;
    step = TestBlockHits(state, index, *block, BlockHolds(*block, lat, lon), p, list);
    if (step != Step::GoOn) return step == Step::Stop;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Attaching, building and writing.

void zd::ReleaseIndex(ZDIndex* index) {
  if (index == nullptr) return;
  if (index->kind == ZDIndexOrigin::File) {
    munmap(const_cast<uint8_t*>(index->buffer), index->bufferSize);
  } else {
    free(const_cast<uint8_t*>(index->buffer));
  }
  free(index);
}

bool zd::IndexZoneText(const ZDDatabase* db, uint32_t zone, uint64_t* textStart,
                       uint32_t* textLength) {
  const ZDIndex* index = db->index;
  if (index == nullptr || zone >= index->zoneCount) return false;
  const ZDZoneText& text = index->zones[zone];
  // The text must lie in the data, as the reader's own check demands.
  if (!text.textOk || text.textLength > kZDMaxReferencedLength ||
      uint64_t{text.textStart} + text.textLength > static_cast<uint64_t>(db->length)) {
    return false;
  }
  *textStart = text.textStart;
  *textLength = text.textLength;
  return true;
}

const char* ZDIndexStatusToString(ZDIndexStatus status) {
  switch (status) {
    case ZDIndexStatus::Ok:
      return "ok";
    case ZDIndexStatus::Missing:
      return "missing";
    case ZDIndexStatus::Unreadable:
      return "unreadable";
    case ZDIndexStatus::Foreign:
      return "not an index file of this version";
    case ZDIndexStatus::Stale:
      return "stale (made for another database)";
    case ZDIndexStatus::Truncated:
      return "truncated";
    case ZDIndexStatus::Damaged:
      return "damaged";
    case ZDIndexStatus::NotIndexable:
      return "database not indexable";
    case ZDIndexStatus::NoMemory:
      return "out of memory";
    case ZDIndexStatus::WriteFailed:
      return "write failed";
  }
  return "unknown";
}

ZDIndexStatus ZDAttachIndexFile(ZDDatabase* db, const char* path) {
  if (db == nullptr || path == nullptr) return ZDIndexStatus::Missing;
  // Without blocking: a FIFO at the path is refused below, not waited on.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ZDIndexStatus::Missing : ZDIndexStatus::Unreadable;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ZDIndexStatus::Unreadable;
  }
  if (st.st_size == 0) {  // nothing to map; a shorter file is told apart by its magic
    close(fd);
    return ZDIndexStatus::Truncated;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxIndexFileSize) {
    close(fd);
    return ZDIndexStatus::Foreign;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // Read-only and private: the pages are the page cache's own, clean, and
  // shared with every other mapping of the file.
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return ZDIndexStatus::Unreadable;
  ZDIndexStatus status;
  ZDIndex* index =
      AdoptBuffer(db, static_cast<const uint8_t*>(mapped), size, ZDIndexOrigin::File, &status);
  if (index == nullptr) {
    munmap(mapped, size);
    return status;
  }
  Replace(db, index);
  return ZDIndexStatus::Ok;
}

ZDIndexStatus ZDAdoptIndexBytes(ZDDatabase* db, uint8_t* bytes, size_t size) {
  if (db == nullptr || bytes == nullptr) return ZDIndexStatus::Missing;
  ZDIndexStatus status;
  ZDIndex* index = AdoptBuffer(db, bytes, size, ZDIndexOrigin::Memory, &status);
  if (index == nullptr) return status;
  Replace(db, index);
  return ZDIndexStatus::Ok;
}

ZDIndexOrigin ZDGetIndexOrigin(const ZDDatabase* db) {
  return db->index == nullptr ? ZDIndexOrigin::None : db->index->kind;
}

bool ZDGetIndexStats(const ZDDatabase* db, ZDIndexStats* stats) {
  const ZDIndex* index = db->index;
  if (index == nullptr) return false;
  const size_t cells = static_cast<size_t>(index->cellsPerAxis) * index->cellsPerAxis;
  stats->entries = index->entryCount;
  stats->cells = cells;
  stats->references = index->referenceCount;
  stats->chains = index->chainCount;
  stats->rectangles = index->rectangleCount;
  stats->bytes = index->bufferSize;
  return true;
}