// The zone database's index as its lookups read it: the checks of a buffer
// (an index file mapped read-only, or memory) against its database, and the
// lookup through its grid. Every answer through the index equals the plain
// scan's (zonedb.cpp), bit for bit.

#include "timezone/zonedb_index.h"

#include <fcntl.h>
#include <pthread.h>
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
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "timezone/crc32c.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_index_entries.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_index_lookup.h"
#include "timezone/zonedb_index_memory.h"
#include "timezone/zonedb_index_share.h"
#include "timezone/zonedb_index_testing.h"
#include "timezone/zonedb_index_view.h"
#include "timezone/zonedb_polygon.h"
#include "timezone/zonedb_reader.h"
#include "timezone/zonedb_results.h"

using namespace zd;  // the layout's names

namespace {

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
  // A whole file of this format made for this database; from here on the
  // header's geometry and the places of the sections are checked. Nothing
  // the sections hold is read here: every lookup reads only what its row's
  // checks proved (zonedb_index_claims.cpp), and bounds every number it
  // follows by its section.
  GridGeometry g;
  const PackedFields fields{h.polyBits, h.zoneBits, h.chainBits};
  if (!GeometryIsBuilders(db->precision, h.shift, h.quantumShift, h.cellsPerAxis, &g) ||
      h.entryCount > kMaxGridEntries || !FieldsFit(fields) ||
      h.boxCount != (g.quantumShift != 0 ? h.entryCount : 0)) {
    return ZDIndexStatus::Damaged;
  }
  uint64_t bytes[kSectionCount];
  ExpectedSectionBytes(h, bytes);
  const uint64_t end = size - kCrcSize;
  // The sections follow one another in their order, each on the first
  // boundary after the one before, and the CRC right after the last, as
  // the builder lays them out: no byte of the file lies outside them but
  // the header, the gaps up to the boundaries and the CRC.
  uint64_t previousEnd = sizeof(IndexFileHeader);
  for (uint32_t s = 0; s < kSectionCount; ++s) {
    const SectionPlace& place = h.sections[s];
    if (place.bytes != bytes[s] || place.offset != AlignUp(previousEnd) || place.offset > end ||
        place.bytes > end - place.offset) {
      return ZDIndexStatus::Damaged;
    }
    previousEnd = place.offset + place.bytes;
  }
  if (AlignUp(previousEnd) != end) return ZDIndexStatus::Damaged;
  auto at = [&](Section s) { return buffer + h.sections[s].offset; };
  view->buffer = buffer;
  view->bufferSize = size;
  view->entries = reinterpret_cast<const ZDPackedEntry*>(at(kEntries));
  view->entryCount = h.entryCount;
  view->fields = fields;
  view->boxes = h.boxCount != 0 ? reinterpret_cast<const ZDEntryBox*>(at(kBoxes)) : nullptr;
  view->wholeRecords = reinterpret_cast<const ZDWholeRecord*>(at(kWholeRecords));
  view->wholeRecordCount = h.wholeRecordCount;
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

  return ZDIndexStatus::Ok;
}

// Takes the buffer into a new index record that owns it, with one hold for
// the caller; null when the buffer does not pass (the status says why) or
// memory runs out. An index built here (`builtHere`) is used as it stands;
// any other has its claims checked on first use.
ZDIndex* AdoptBuffer(const ZDDatabase* db, const uint8_t* buffer, size_t size, ZDIndexOrigin kind,
                     bool mapped, bool builtHere, ZDIndexStatus* status) {
  if (reinterpret_cast<uintptr_t>(buffer) % alignof(ZDRefBlock) != 0) {
    *status = ZDIndexStatus::Unreadable;  // the callers align every buffer they make
    return nullptr;
  }
  void* memory = calloc(1, sizeof(ZDIndex));
  if (memory == nullptr) {
    *status = ZDIndexStatus::NoMemory;
    return nullptr;
  }
  ZDIndex* index = new (memory) ZDIndex();
  *status = CheckBuffer(db, buffer, size, index);
  if (*status != ZDIndexStatus::Ok) {
    index->~ZDIndex();
    free(memory);
    return nullptr;
  }
  index->kind = kind;
  index->mapped = mapped;
  index->users.store(1);
  index->vertexBudget = static_cast<uint64_t>(db->length - db->dataOffset) / 2;
  index->claimsChecked.store(builtHere);
  index->foundFalse.store(static_cast<int32_t>(ZDIndexStatus::Ok));
  index->file = FileIdentity{};
  index->lazy = nullptr;
  if (!builtHere) {
    *status = PrepareLazyChecks(db, index);
    if (*status != ZDIndexStatus::Ok) {
      index->~ZDIndex();
      free(memory);
      return nullptr;
    }
  }
  return index;
}

// Whether the buffer's CRC-32C, in its last four bytes, is that of every
// byte before it: what a file damaged at rest, not made to lie, fails.
bool CrcHolds(const ZDIndex* index) {
  const size_t end = index->bufferSize - kCrcSize;
  uint32_t stored;
  memcpy(&stored, index->buffer + end, kCrcSize);
  return ZDCrc32c(0, index->buffer, end) == stored;
}

void FreeIndex(ZDIndex* index) {
  FreeLazyChecks(index);
  if (index->mapped) {
    munmap(const_cast<uint8_t*>(index->buffer), index->bufferSize);
  } else {
    free(const_cast<uint8_t*>(index->buffer));
  }
  index->~ZDIndex();
  free(index);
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
    // Differences of 32-bit coordinates, taken in 64 bits.
    const uint64_t south = static_cast<uint64_t>(int64_t{p.lat} - minLat);
    const uint64_t north = static_cast<uint64_t>(int64_t{maxLat} - p.lat);
    const uint64_t west = static_cast<uint64_t>(int64_t{p.lon} - minLon);
    const uint64_t eastward = static_cast<uint64_t>(int64_t{east} - p.lon);
    const uint64_t nearest = std::min(std::min(south * south, north * north),
                                      4 * std::min(west * west, eastward * eastward));
    if (nearest < state->best) state->best = nearest;
  }
  const ZDLookupResult code = direction == kShapeClockwiseRectangle
                                  ? ZDLookupResult::InZone
                                  : ZDLookupResult::InExcludedZone;
  return {true, AppendResult(list, code, zoneRun, state->db)};
}

// Whether the point's units lie in its cell: true of every point on the
// grid, which spans the database's coordinates.
ZD_HOT bool PointInCell(const ZDIndex* index, const LookupState* state, uint32_t row,
                        uint32_t column) {
  const int64_t south = CellCorner(index, row), west = CellCorner(index, column);
  const int64_t size = int64_t{1} << index->shift;
  return state->latF >= south && state->latF < south + size && state->lonF >= west &&
         state->lonF < west + size;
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

// Tests the polygon of entry `entry` at polyRun, with the chain records from
// `chainRecord` on (kNoChains for none), reading it from the database, and
// appends its record when it gives a code. The entry's zone record is
// `zoneRun`, or (kNoZone) read from the entry for an answer.
Step TestPolygonOf(LookupState* state, const ZDIndex* index, uint32_t entry, uint32_t polyRun,
                   uint32_t chainRecord, uint32_t zoneRun, ResultList* list) {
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
  // Through an index that tells the truth a lookup tests an entry once at
  // most, and so walks no more vertices than the polygon data holds: past
  // either, the index changed after its checks. (state->vertices stays
  // within the budget: every test is counted here first.)
  if (state->polygons >= index->entryCount || vertexCount > index->vertexBudget - state->vertices) {
    return Step::Distrust;
  }
  const Chain* chains = nullptr;
  if (chainRecord != kNoChains) {
    const uint64_t records = (uint64_t{vertexCount} + kChainVertices - 1) / kChainVertices + 1;
    if (chainRecord > index->chainCount || records > index->chainCount - chainRecord) {
      return Step::Distrust;
    }
    chains = index->chains + chainRecord;
    // Records not yet proven the polygon's are checked on their first use;
    // a polygon whose records are not its own is walked without them.
    if (!ChainsUsable(db, index, entry, polygon, vertexCount, chains)) chains = nullptr;
  }
  ZDLookupResult code;
  switch (zd::TestPolygon(state, polygon, vertexCount, chains, &code)) {
    case PolygonOutcome::ReadFailed:
      return Step::Distrust;
    case PolygonOutcome::NoResult:
      return Step::GoOn;
    case PolygonOutcome::Result:
      if (zoneRun == kNoZone) zoneRun = PackedZoneRun(index->fields, index->entries[entry]);
      return AppendResult(list, code, zoneRun, db) ? Step::GoOn : Step::Stop;
  }
  return Step::Distrust;
}

// The same, with everything read from the entry.
Step TestEntryPolygon(LookupState* state, const ZDIndex* index, uint32_t entry, ResultList* list) {
  const ZDPackedEntry packed = index->entries[entry];
  return TestPolygonOf(state, index, entry, PackedPolyRun(index->fields, packed),
                       PackedChains(index->fields, packed), PackedZoneRun(index->fields, packed),
                       list);
}

// The plain scan's visit to an entry whose box may not hold the point (the
// reference's box was wider): its exact box, then its polygon.
Step TestBoxedEntry(LookupState* state, const ZDIndex* index, uint32_t entry, ResultList* list) {
  const ZDEntryBox& e = index->boxes[entry];
  if (e.minLat > state->latF) return Step::Stop;  // the plain scan stops here
  if ((e.minLon > state->lonF) | (e.maxLat < state->latF) | (e.maxLon < state->lonF)) {
    return Step::GoOn;
  }
  return TestEntryPolygon(state, index, entry, list);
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
      // The builder answers rectangles from references in single units only.
      const uint32_t zoneNumber = block.zone[k];
      if (zoneNumber >= index->zoneCount || index->quantumShift != 0) return Step::Distrust;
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
      const Step step = TestEntryPolygon(state, index, entry, list);
      if (step != Step::GoOn) return step;
      continue;
    }
    if ((target & kRefWalkNow) != 0) {
      const Step step = TestPolygonOf(state, index, entry, block.zone[k], kNoChains, kNoZone, list);
      if (step != Step::GoOn) return step;
      continue;
    }
    // Where relative steps are wider than a unit the relative box may be
    // wider than the entry's: the entry's is tested. Elsewhere the relative
    // box's test was the entry's own.
    const Step step = index->boxes != nullptr ? TestBoxedEntry(state, index, entry, list)
                                              : TestEntryPolygon(state, index, entry, list);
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
  // Nothing of the row is read before its claims are checked.
  if (!RowUsable(state->db, index, row)) return false;
  const uint64_t cell = static_cast<uint64_t>(row) * index->cellsPerAxis + column;
  const uint64_t bit = uint64_t{1} << (cell % 64);
  if ((index->occupied[cell / 64] & bit) == 0) {
    if ((index->wholeCells[cell / 64] & bit) == 0) return true;
    // Below wholeCellCount when the counts are still those checked at open.
    const uint32_t whole = WholeRank(index, cell);
    if (whole >= index->wholeCellCount) return false;
    const uint32_t record = index->wholeEntry[whole];
    if (record >= index->wholeRecordCount) return false;
    const ZDWholeRecord& w = index->wholeRecords[record];
    if (w.entry >= index->entryCount) return false;
    // The box covers the cell, which holds the point: the plain scan tests
    // the rectangle or the polygon.
    if (!PointInCell(index, state, row, column)) return false;
    if (w.shape != kShapeOutline) {
      const RectangleHit hit =
          TestRectangle(state, state->p, w.minLat, w.minLon, w.maxLat,
                        w.maxLon - static_cast<int32_t>(w.shape >> kShapeInsetShift),
                        w.shape & kShapeDirectionMask, w.zoneRun, list);
      if (hit.inside) return true;
    }
    return TestPolygonOf(state, index, w.entry, w.polyRun, w.chains, w.zoneRun, list) !=
           Step::Distrust;
  }
  // Below occupiedCells when the counts are still those checked at open.
  const uint32_t rank = CellRank(index, cell);
  if (rank >= index->occupiedCells) return false;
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
    // Below moreCellCount when the counts are still those checked at open.
    const uint32_t more = MoreRank(index, cell);
    if (more >= index->moreCellCount) return false;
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
// Holding, sharing and attaching.

// The database's list of the indexes it used before its current one.
struct ZDIndexList {
  ZDIndex* index;
  ZDIndexList* next;
};

namespace {

// The process's indexes, one per database file (see IndexKey), and the
// builds under way. A static of constant initialization without a
// destructor: never destroyed, since handles may be closed while the process
// exits, and nothing of it left on the heap once the last index is gone, so
// that a library holding this code can be unloaded and loaded again without
// growing.
struct SharedIndexes {
  struct Slot {
    IndexKey key;
    ZDIndex* index;  // null while its build is under way
    bool sliced;     // that build is done in slices (ClaimSliced): no one waits for it
  };
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  Slot* slots = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  // The last index files found to say what their databases do not, and why.
  static constexpr size_t kRefusedFiles = 8;
  FileIdentity refused[kRefusedFiles] = {};
  ZDIndexStatus refusedWhy[kRefusedFiles] = {};
  size_t refusedCount = 0;

  Slot* Find(const IndexKey& key) {
    for (size_t i = 0; i < count; ++i) {
      if (memcmp(&slots[i].key, &key, sizeof(key)) == 0) return &slots[i];
    }
    return nullptr;
  }
  bool Add(const IndexKey& key, ZDIndex* index, bool sliced = false) {
    if (count == capacity) {
      const size_t grown = capacity == 0 ? 4 : capacity * 2;
      void* more = realloc(slots, grown * sizeof(Slot));
      if (more == nullptr) return false;
      slots = static_cast<Slot*>(more);
      capacity = grown;
    }
    slots[count++] = Slot{key, index, sliced};
    return true;
  }
  void Remove(Slot* slot) {
    *slot = slots[--count];
    if (count == 0) {
      free(slots);
      slots = nullptr;
      capacity = 0;
    }
  }
};
static_assert(std::is_trivially_destructible_v<SharedIndexes>);

SharedIndexes sharedIndexes;

SharedIndexes& Shared() { return sharedIndexes; }

class SharedLock {
 public:
  SharedLock() { pthread_mutex_lock(&Shared().mutex); }
  ~SharedLock() { pthread_mutex_unlock(&Shared().mutex); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
};

}  // namespace

namespace {

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedSeconds == b.modifiedSeconds && a.modifiedNanoseconds == b.modifiedNanoseconds;
}

// Why a lookup refused the file before, or Ok.
ZDIndexStatus RefusedBefore(const FileIdentity& file) {
  SharedIndexes& shared = Shared();
  SharedLock lock;
  const size_t known = std::min(shared.refusedCount, SharedIndexes::kRefusedFiles);
  for (size_t i = 0; i < known; ++i) {
    if (SameFile(shared.refused[i], file)) return shared.refusedWhy[i];
  }
  return ZDIndexStatus::Ok;
}

}  // namespace

void zd::NoteRowRefused(const ZDIndex* index) {
  int32_t none = static_cast<int32_t>(ZDIndexStatus::Ok);
  if (index->foundFalse.load() != none) return;
  // Damage at rest fails the CRC too; a file made to lie was sealed anew.
  const ZDIndexStatus why = CrcHolds(index) ? ZDIndexStatus::Misleading : ZDIndexStatus::Damaged;
  if (!index->foundFalse.compare_exchange_strong(none, static_cast<int32_t>(why))) return;
  SharedIndexes& shared = Shared();
  SharedLock lock;
  if (index->kind == ZDIndexOrigin::File) {
    const size_t at = shared.refusedCount++ % SharedIndexes::kRefusedFiles;
    shared.refused[at] = index->file;
    shared.refusedWhy[at] = why;
  }
  // Opens to come get an index of their own; the handles that hold this
  // one keep it, and release it as before.
  if (index->shared) {
    SharedIndexes::Slot* slot = shared.Find(index->key);
    if (slot != nullptr && slot->index == index) shared.Remove(slot);
  }
}

ZDIndexStatus ZDIndexFoundFalse(const ZDDatabase* db) {
  const ZDIndex* index = db != nullptr ? zd::CurrentIndex(db) : nullptr;
  if (index == nullptr) return ZDIndexStatus::Ok;
  return static_cast<ZDIndexStatus>(index->foundFalse.load(std::memory_order_relaxed));
}

bool zd::KeyOf(const ZDDatabase* db, IndexKey* key) {
  struct stat st;
  if (db->fd < 0 || fstat(db->fd, &st) != 0) return false;
  memset(key, 0, sizeof(*key));  // no padding bytes left to compare
  key->device = static_cast<uint64_t>(st.st_dev);
  key->inode = static_cast<uint64_t>(st.st_ino);
  key->length = db->length;
  memcpy(key->digest, db->checksum, kZDDigestSize);
  return true;
}

zd::Share zd::FindShared(const IndexKey& key, bool claim, ZDIndex** index) {
  SharedIndexes& shared = Shared();
  SharedLock lock;
  for (;;) {
    SharedIndexes::Slot* slot = shared.Find(key);
    if (slot != nullptr && slot->index != nullptr) {
      slot->index->users.fetch_add(1);
      *index = slot->index;
      return Share::Found;
    }
    if (!claim) return Share::Absent;
    if (slot == nullptr) {
      // Without room for the claim the caller builds unshared.
      return shared.Add(key, nullptr) ? Share::Claimed : Share::Absent;
    }
    // A build in slices may take many calls of its own caller's: not waited for.
    if (slot->sliced) return Share::Absent;
    pthread_cond_wait(&shared.changed, &shared.mutex);
  }
}

zd::Share zd::ClaimSliced(const IndexKey& key, ZDIndex** index) {
  SharedIndexes& shared = Shared();
  SharedLock lock;
  SharedIndexes::Slot* slot = shared.Find(key);
  if (slot == nullptr) return shared.Add(key, nullptr, true) ? Share::Claimed : Share::Absent;
  if (slot->index == nullptr) return Share::Busy;
  slot->index->users.fetch_add(1);
  *index = slot->index;
  return Share::Found;
}

void zd::EndBuild(const IndexKey& key, ZDIndex* index) {
  SharedIndexes& shared = Shared();
  SharedLock lock;
  SharedIndexes::Slot* slot = shared.Find(key);
  if (slot != nullptr) {
    if (index != nullptr) {
      index->shared = true;
      index->key = key;
      slot->index = index;
    } else {
      shared.Remove(slot);
    }
  }
  pthread_cond_broadcast(&shared.changed);
}

ZDIndex* zd::OfferShared(const IndexKey& key, ZDIndex* index) {
  ZDIndex* found = nullptr;
  {
    SharedIndexes& shared = Shared();
    SharedLock lock;
    SharedIndexes::Slot* slot = shared.Find(key);
    if (slot == nullptr) {
      index->shared = true;
      index->key = key;
      if (!shared.Add(key, index)) index->shared = false;  // kept unshared
      return index;
    }
    if (slot->index == nullptr) return index;  // a build under way: kept unshared
    found = slot->index;
    found->users.fetch_add(1);
  }
  ReleaseHold(index);
  return found;
}

void zd::ReleaseHold(ZDIndex* index) {
  if (index == nullptr) return;
  if (index->shared) {
    SharedIndexes& shared = Shared();
    SharedLock lock;
    if (index->users.fetch_sub(1) != 1) return;
    SharedIndexes::Slot* slot = shared.Find(index->key);
    if (slot != nullptr && slot->index == index) shared.Remove(slot);
  } else if (index->users.fetch_sub(1) != 1) {
    return;
  }
  FreeIndex(index);
}

bool zd::AttachTo(ZDDatabase* db, ZDIndex* index) {
  // The list node is had first: without it the old index could not be kept.
  ZDIndexList* node = static_cast<ZDIndexList*>(malloc(sizeof(ZDIndexList)));
  if (node == nullptr) {
    ReleaseHold(index);
    return false;
  }
  ZDIndex* old = __atomic_exchange_n(&db->index, index, __ATOMIC_ACQ_REL);
  if (old == nullptr) {
    free(node);
    return true;
  }
  node->index = old;
  node->next = __atomic_load_n(&db->retired, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&db->retired, &node->next, node, true, __ATOMIC_RELEASE,
                                      __ATOMIC_RELAXED)) {
  }
  return true;
}

void zd::ReleaseIndexes(ZDDatabase* db) {
  ReleaseHold(db->index);
  db->index = nullptr;
  for (ZDIndexList* node = db->retired; node != nullptr;) {
    ZDIndexList* next = node->next;
    ReleaseHold(node->index);
    free(node);
    node = next;
  }
  db->retired = nullptr;
}

ZDIndexOrigin zd::OriginOf(const ZDIndex* index) {
  return index == nullptr ? ZDIndexOrigin::None : index->kind;
}

bool zd::IndexZoneText(const ZDIndex* index, const ZDDatabase* db, uint32_t zone,
                       uint64_t* textStart, uint32_t* textLength) {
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

// ---------------------------------------------------------------------------
// Index files.

namespace {

// What the header of the open index file says of the database, read without
// mapping anything: a file whose header fails is never mapped.
ZDIndexStatus CheckHeader(const ZDDatabase* db, int fd, uint64_t fileSize) {
  if (fileSize == 0) return ZDIndexStatus::Truncated;
  IndexFileHeader h;
  size_t got = 0;
  while (got < sizeof(h)) {
    const ssize_t n =
        pread(fd, reinterpret_cast<uint8_t*>(&h) + got, sizeof(h) - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ZDIndexStatus::Unreadable;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof(kIndexMagic) || memcmp(h.magic, kIndexMagic, sizeof(kIndexMagic)) != 0) {
    return ZDIndexStatus::Foreign;
  }
  if (got < sizeof(h) || fileSize < sizeof(h) + kCrcSize) return ZDIndexStatus::Truncated;
  if (h.formatVersion != kIndexFormatVersion || h.headerBytes != sizeof(IndexFileHeader) ||
      h.sectionCount != kSectionCount) {
    return ZDIndexStatus::Foreign;
  }
  if (fileSize > IndexSizeLimit(db)) return ZDIndexStatus::TooLarge;
  if (h.fileBytes != fileSize) return ZDIndexStatus::Truncated;
  if (h.databaseLength != db->length || h.precision != db->precision ||
      memcmp(h.databaseDigest, db->checksum, kZDDigestSize) != 0) {
    return ZDIndexStatus::Stale;
  }
  return ZDIndexStatus::Ok;
}

// Why the policy's rule of ownership refuses the regular file `st`; null
// when it trusts it: a file this user, or with rootFilesToo root, owns and
// that neither its group nor others may write.
const char* UntrustedReason(const struct stat& st, const ZDIndexPolicy& policy) {
  if (!policy.ownFilesOnly) return nullptr;
  if (st.st_uid != geteuid() && !(policy.rootFilesToo && st.st_uid == 0)) {
    return policy.rootFilesToo ? "owned by a user other than this one and root"
                               : "owned by another user";
  }
  if ((st.st_mode & S_IWGRP) != 0) return "writable by its group";
  if ((st.st_mode & S_IWOTH) != 0) return "writable by others";
  return nullptr;
}

// Opens the index file without following a link at its path, without
// blocking on a FIFO; a negative descriptor and the status when it is not a
// regular file that may be read, or one the policy does not trust.
int OpenIndexFile(const char* path, const ZDIndexPolicy& policy, struct stat* st,
                  ZDIndexStatus* status, bool* notRegular) {
  *notRegular = false;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    *status = error == ENOENT ? ZDIndexStatus::Missing : ZDIndexStatus::Unreadable;
    // A link at the path (O_NOFOLLOW), or a FIFO or socket no one serves.
    *notRegular = error == ELOOP || error == ENXIO;
    return -1;
  }
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    *notRegular = true;
    *status = ZDIndexStatus::Unreadable;
    close(fd);
    return -1;
  }
  if (UntrustedReason(*st, policy) != nullptr) {
    *status = ZDIndexStatus::Untrusted;
    close(fd);
    return -1;
  }
  *status = ZDIndexStatus::Ok;
  return fd;
}

constexpr ZDIndexPolicy kAnyFile = {false, false, 0};

}  // namespace

ZDIndexStatus zd::MapFile(const ZDDatabase* db, const char* path, const ZDIndexPolicy& policy,
                          ZDIndex** index, bool* notRegular) {
  struct stat st;
  ZDIndexStatus status;
  const int fd = OpenIndexFile(path, policy, &st, &status, notRegular);
  if (fd < 0) return status;
  // A file this process found to lie is mapped again only once it is
  // proven whole: it may be another file of the same identity (a new file
  // may take the inode number of a removed one, its size and time too).
  const FileIdentity file = IdentityOf(st);
  const bool refusedBefore = RefusedBefore(file) != ZDIndexStatus::Ok;
  status = CheckHeader(db, fd, static_cast<uint64_t>(st.st_size));
  if (status != ZDIndexStatus::Ok) {
    close(fd);
    return status;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // Read-only and private: the pages are the page cache's own, clean, and
  // shared with every other mapping of the file; read as the checks and
  // the lookups reach them.
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return ZDIndexStatus::Unreadable;
  *index = AdoptBuffer(db, static_cast<const uint8_t*>(mapped), size, ZDIndexOrigin::File, true,
                       false, &status);
  if (*index == nullptr) {
    munmap(mapped, size);
    return status;
  }
  (*index)->file = file;
  if (policy.checkClaims || refusedBefore) {
    status = CrcHolds(*index) ? CheckClaims(db, *index) : ZDIndexStatus::Damaged;
    if (status != ZDIndexStatus::Ok) {
      FreeIndex(*index);
      *index = nullptr;
    }
  }
  return status;
}

ZDIndexStatus zd::AdoptBuilt(const ZDDatabase* db, IndexBuffer buffer, ZDIndex** index) {
  ZDIndexStatus status;
  // Built from the database here: its claims are the builder's.
  *index = AdoptBuffer(db, buffer.bytes, buffer.size, ZDIndexOrigin::Memory, true, true, &status);
  if (*index == nullptr) UnmapMemory(buffer.bytes, buffer.size);
  return status;
}

ZDIndexStatus zd::EnsureClaimsChecked(const ZDDatabase* db, ZDIndex* index) {
  if (index->claimsChecked.load(std::memory_order_acquire)) return ZDIndexStatus::Ok;
  return CheckClaims(db, index);
}

ZDIndexStatus zd::MapOwnFile(const ZDDatabase* db, int fd, size_t size, ZDIndex** index) {
  struct stat st;
  if (fstat(fd, &st) != 0) return ZDIndexStatus::Unreadable;
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return ZDIndexStatus::Unreadable;
  ZDIndexStatus status;
  // Written here from the builder's bytes: its claims are the builder's.
  *index = AdoptBuffer(db, static_cast<const uint8_t*>(mapped), size, ZDIndexOrigin::File, true,
                       true, &status);
  if (*index == nullptr) {
    munmap(mapped, size);
    return status;
  }
  (*index)->file = IdentityOf(st);
  return status;
}

ZDIndexStatus ZDIndexFileStatus(const ZDDatabase* db, const char* path) {
  if (db == nullptr || path == nullptr) return ZDIndexStatus::Missing;
  struct stat st;
  ZDIndexStatus status;
  bool notRegular;
  const int fd = OpenIndexFile(path, kAnyFile, &st, &status, &notRegular);
  if (fd < 0) return status;
  status = CheckHeader(db, fd, static_cast<uint64_t>(st.st_size));
  close(fd);
  return status;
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
    case ZDIndexStatus::TooLarge:
      return "larger than its database allows";
    case ZDIndexStatus::Untrusted:
      return "not owned by this user or writable by others";
    case ZDIndexStatus::Busy:
      return "another process is building it";
    case ZDIndexStatus::Misleading:
      return "says what its database does not (a cell, box, rectangle or chain)";
  }
  return "unknown";
}

ZDIndexStatus ZDAttachIndexFile(ZDDatabase* db, const char* path) {
  return ZDAttachIndexFileWith(db, path, nullptr);
}

ZDIndexStatus ZDAttachIndexFileWith(ZDDatabase* db, const char* path, const ZDIndexPolicy* policy) {
  if (db == nullptr || path == nullptr) return ZDIndexStatus::Missing;
  ZDIndex* index = nullptr;
  bool notRegular;
  const ZDIndexStatus status =
      zd::MapFile(db, path, policy != nullptr ? *policy : kAnyFile, &index, &notRegular);
  if (status != ZDIndexStatus::Ok) return status;
  return zd::AttachTo(db, index) ? ZDIndexStatus::Ok : ZDIndexStatus::NoMemory;
}

ZDIndexStatus ZDAttachIndexFileUnchecked(ZDDatabase* db, const char* path) {
  if (db == nullptr || path == nullptr) return ZDIndexStatus::Missing;
  ZDIndex* index = nullptr;
  bool notRegular;
  const ZDIndexStatus status = zd::MapFile(db, path, kAnyFile, &index, &notRegular);
  if (status != ZDIndexStatus::Ok) return status;
  zd::FreeLazyChecks(index);
  index->claimsChecked.store(true);
  return zd::AttachTo(db, index) ? ZDIndexStatus::Ok : ZDIndexStatus::NoMemory;
}

namespace {
size_t RowsIn(const ZDDatabase* db, uint8_t state) {
  const ZDIndex* index = zd::CurrentIndex(db);
  if (index == nullptr || index->lazy == nullptr) return 0;
  size_t rows = 0;
  for (uint32_t row = 0; row < index->cellsPerAxis; ++row)
    rows += zd::RowStateOf(index, row) == state;
  return rows;
}
}  // namespace

size_t ZDIndexRowsRefused(const ZDDatabase* db) { return RowsIn(db, zd::kRowRefused); }
size_t ZDIndexRowsChecked(const ZDDatabase* db) {
  return RowsIn(db, zd::kRowHolds) + RowsIn(db, zd::kRowRefused);
}

const char* ZDUntrustedReason(const char* path, const ZDIndexPolicy* policy) {
  struct stat st;
  if (path == nullptr || policy == nullptr || lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    return "";
  }
  const char* reason = UntrustedReason(st, *policy);
  return reason != nullptr ? reason : "";
}

ZDIndexStatus ZDAdoptIndexBytes(ZDDatabase* db, uint8_t* bytes, size_t size) {
  if (db == nullptr || bytes == nullptr) return ZDIndexStatus::Missing;
  ZDIndexStatus status;
  ZDIndex* index;
  if (reinterpret_cast<uintptr_t>(bytes) % alignof(ZDRefBlock) == 0) {
    index = AdoptBuffer(db, bytes, size, ZDIndexOrigin::Memory, false, false, &status);
    if (index == nullptr) return status;
  } else {
    // The blocks are read with aligned loads: a copy that is aligned.
    uint8_t* copy = static_cast<uint8_t*>(zd::MapMemory(size));
    if (copy == nullptr) return ZDIndexStatus::NoMemory;
    memcpy(copy, bytes, size);
    index = AdoptBuffer(db, copy, size, ZDIndexOrigin::Memory, true, false, &status);
    if (index == nullptr) {
      zd::UnmapMemory(copy, size);
      return status;
    }
    free(bytes);
  }
  return zd::AttachTo(db, index) ? ZDIndexStatus::Ok : ZDIndexStatus::NoMemory;
}

ZDIndexOrigin ZDGetIndexOrigin(const ZDDatabase* db) { return zd::OriginOf(zd::CurrentIndex(db)); }

bool ZDGetIndexStats(const ZDDatabase* db, ZDIndexStats* stats) {
  const ZDIndex* index = zd::CurrentIndex(db);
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

size_t ZDSharedIndexCount() {
  SharedLock lock;
  return Shared().count;
}
