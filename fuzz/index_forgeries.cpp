// Forgeries of an index file that aim at looked-up cells (see
// index_forgeries.h): each changes one record the lookup follows, keeps
// every count of the header consistent with it where the builder keeps one,
// and gives the points whose answers go through the changed record.
#include "index_forgeries.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "timezone/crc32c.h"
#include "timezone/zonedb_index_entries.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_polygon.h"

namespace zelk::fuzz {

namespace {

using zd::GridGeometry;
using zd::IndexFileHeader;

// A box in units, both sides closed.
struct Box {
  // 64-bit sides leave room for a margin or a cell's far edge. A box may come out inverted, as
  // when two boxes don't meet; PointIn then falls back to the low side.
  int64_t minLat, minLon, maxLat, maxLon;
};

// Section records are changed in place through At, but header counts are changed in the copy h_
// and reach the file only with Seal. The byte vector belongs to the caller and must not be resized
// while a pointer from At is in use.
class Image {
 public:
  // The file's bytes, and the entries of its database as the builder reads
  // them (the file holds no boxes of its own on most grids).
  Image(std::vector<uint8_t>* bytes, const ZDDatabase* db) : bytes_(bytes) {
    memcpy(&h_, bytes->data(), sizeof(h_));
    valid_ = zd::GeometryIsBuilders(h_.precision, h_.shift, h_.quantumShift, h_.cellsPerAxis, &g_);
    zd::EntryReader reader = zd::StartEntries(db);
    for (;;) {
      zd::ZDIndexEntry e;
      uint32_t polygon, count;
      const zd::EntryRead read = zd::ReadEntry(&reader, &e, &polygon, &count);
      if (read == zd::EntryRead::End || read == zd::EntryRead::Bad) break;
      // Only kept entries are stored, so that a position in entries_ can serve as the entry number
      // used by the index.
      if (read == zd::EntryRead::Kept) entries_.push_back(e);
    }
    // Equal counts let a number checked against the header's entryCount index entries_ within its
    // bounds.
    valid_ = valid_ && entries_.size() == h_.entryCount;
  }
  zd::PackedFields Fields() const {
    return zd::PackedFields{h_.polyBits, h_.zoneBits, h_.chainBits};
  }
  bool valid() const { return valid_; }
  IndexFileHeader& header() { return h_; }
  template <typename T>
  T* At(zd::Section s) {
    return reinterpret_cast<T*>(bytes_->data() + h_.sections[s].offset);
  }
  // The cell of the n-th bit set in a bit map of cells.
  uint64_t NthCell(zd::Section bits, uint32_t n) {
    // Ranks count from 0 in cell order. With 3 bits set in the first word and n = 4, that word is
    // skipped, n becomes 1, and the second lowest bit of the next word gives the cell.
    const uint64_t* map = At<uint64_t>(bits);
    const uint64_t words = zd::OccupiedWords(h_.cellsPerAxis);
    for (uint64_t w = 0; w < words; ++w) {
      const uint32_t here = zd::CountBits(map[w]);
      if (n >= here) {
        n -= here;
        continue;
      }
      uint64_t word = map[w];
      // Each round clears the lowest set bit: 0b10110 with n = 1 becomes 0b10100, whose lowest set
      // bit is 2.
      for (; n > 0; --n) word &= word - 1;
      return w * 64 + static_cast<uint64_t>(__builtin_ctzll(word));
    }
    // Reached when the map has no more than n bits set; the result then looks the same as a real
    // cell 0.
    return 0;
  }
  Box CellBox(uint64_t cell) const {
    // Cells are numbered row by row from a row of latitude: with 4 cells per axis, cell 6 is row
    // 1, column 2.
    const int64_t south = zd::CellCorner(&g_, static_cast<uint32_t>(cell / h_.cellsPerAxis));
    const int64_t west = zd::CellCorner(&g_, static_cast<uint32_t>(cell % h_.cellsPerAxis));
    const int64_t size = int64_t{1} << g_.shift;
    // Less one because both sides are closed: a shift of 4 and a south of 32 give 32 to 47, and 48
    // belongs to the next cell.
    return Box{south, west, south + size - 1, west + size - 1};
  }
  Box EntryBox(uint32_t entry) const {
    const zd::ZDIndexEntry& e = entries_[entry];
    return Box{e.minLat, e.minLon, e.maxLat, e.maxLon};
  }
  // The first chain record of the entry's polygon, or kNoChains.
  uint32_t ChainsOf(uint32_t entry) {
    return zd::PackedChains(Fields(), At<zd::ZDPackedEntry>(zd::kEntries)[entry]);
  }
  // A point of the box, in degrees; the box is cut to the units a
  // coordinate can have.
  AimedPoint PointIn(Box box, FuzzedDataProvider& control) const {
    // Half the unit range stands for 90 degrees of latitude or 180 of longitude. At precision 8
    // the limit is 128, so latitude unit 64 is aimed at its middle, 64.5 * 90 / 128, about 45.35
    // degrees.
    const int64_t limit = int64_t{1} << (h_.precision - 1);
    auto pick = [&](int64_t low, int64_t high, double range) {
      low = std::max(low, -limit);
      high = std::min(high, limit);
      if (high < low) high = low;
      const double fraction = control.ConsumeProbability<double>();
      const double units =
          static_cast<double>(low) + 0.5 + fraction * static_cast<double>(high - low);
      return static_cast<float>(units * range / std::ldexp(1.0, h_.precision - 1));
    };
    const float lat = pick(box.minLat, box.maxLat, 90.0);
    return AimedPoint{lat, pick(box.minLon, box.maxLon, 180.0)};
  }
  void Seal() {
    // The header goes in first because the checksum covers it. The checksum itself fills the last
    // kCrcSize bytes and is left out of its own sum.
    memcpy(bytes_->data(), &h_, sizeof(h_));
    const size_t crcAt = bytes_->size() - zd::kCrcSize;
    const uint32_t crc = ZDCrc32c(0, bytes_->data(), crcAt);
    memcpy(bytes_->data() + crcAt, &crc, zd::kCrcSize);
  }

 private:
  std::vector<uint8_t>* bytes_;
  IndexFileHeader h_;
  GridGeometry g_{};
  bool valid_ = false;
  std::vector<zd::ZDIndexEntry> entries_;
};

Box Intersection(Box a, Box b) {
  return Box{std::max(a.minLat, b.minLat), std::max(a.minLon, b.minLon),
             std::min(a.maxLat, b.maxLat), std::min(a.maxLon, b.maxLon)};
}

// An unused slot has an inverted box and zeros for zone and target. All six fields must match, so
// a slot with only its latitudes inverted can still count as used.
bool SlotUsed(const zd::ZDRefBlock& block, uint32_t k) {
  return !(block.minLat[k] == zd::kRelativeMax && block.minLon[k] == zd::kRelativeMax &&
           block.maxLat[k] == zd::kRelativeMin && block.maxLon[k] == zd::kRelativeMin &&
           block.zone[k] == 0 && block.target[k] == 0);
}

// Counting stops at the first unused slot, which relies on used slots standing together at the
// front of the block.
uint32_t UsedSlots(const zd::ZDRefBlock& block) {
  uint32_t used = 0;
  while (used < zd::kBlockRefs && SlotUsed(block, used)) ++used;
  return used;
}

std::vector<AimedPoint> ChangeWholeCell(Image& image, FuzzedDataProvider& control) {
  const IndexFileHeader& h = image.header();
  // With fewer than two records there is no different one to switch to.
  if (h.wholeCellCount == 0 || h.wholeRecordCount < 2) return {};
  const uint32_t w = control.ConsumeIntegralInRange<uint32_t>(0, h.wholeCellCount - 1);
  uint32_t& record = image.At<uint32_t>(zd::kWholeEntry)[w];
  uint32_t other = control.ConsumeIntegralInRange<uint32_t>(0, h.wholeRecordCount - 1);
  // Moves on to the next record, wrapping round, so that the forgery always changes something:
  // with 5 records, 4 becomes 0.
  if (other == record) other = (other + 1) % h.wholeRecordCount;
  record = other;
  return {image.PointIn(image.CellBox(image.NthCell(zd::kWholeCells, w)), control)};
}

std::vector<AimedPoint> MarkRectangle(Image& image, FuzzedDataProvider& control) {
  IndexFileHeader& h = image.header();
  if (h.wholeCellCount == 0) return {};
  zd::ZDWholeRecord* records = image.At<zd::ZDWholeRecord>(zd::kWholeRecords);
  const uint32_t* wholeEntry = image.At<uint32_t>(zd::kWholeEntry);
  const uint32_t start = control.ConsumeIntegralInRange<uint32_t>(0, h.wholeCellCount - 1);
  // Tries each whole cell once from a random start, wrapping round, until one leads to an outline
  // record with a box of some extent.
  for (uint32_t step = 0; step < h.wholeCellCount; ++step) {
    const uint32_t w = (start + step) % h.wholeCellCount;
    if (wholeEntry[w] >= h.wholeRecordCount) continue;
    zd::ZDWholeRecord& r = records[wholeEntry[w]];
    if (r.shape != zd::kShapeOutline || r.minLat >= r.maxLat || r.minLon >= r.maxLon) continue;
    // The strict comparison above makes the width at least 1, so the largest inset is never
    // negative: a width of 2 allows 0 or 1, a width of 10 allows 0 to 3.
    const int64_t width = int64_t{r.maxLon} - r.minLon;
    const uint32_t inset = control.ConsumeIntegralInRange<uint32_t>(
        0, static_cast<uint32_t>(std::min<int64_t>(3, width - 1)));
    r.shape = (control.ConsumeBool() ? zd::kShapeClockwiseRectangle
                                     : zd::kShapeCounterClockwiseRectangle) |
              (inset << zd::kShapeInsetShift);
    // One more record now carries a rectangle shape, and the header's count must agree.
    ++h.rectangleCount;
    return {image.PointIn(image.CellBox(image.NthCell(zd::kWholeCells, w)), control)};
  }
  return {};
}

// A used slot of a first block and the point it answers, or false.
bool PickSlot(Image& image, FuzzedDataProvider& control, bool lastOnly, uint32_t* rank,
              uint32_t* slot) {
  const IndexFileHeader& h = image.header();
  if (h.occupiedCells == 0) return false;
  const zd::ZDRefBlock* blocks = image.At<zd::ZDRefBlock>(zd::kFirstBlocks);
  const uint64_t* more = image.At<uint64_t>(zd::kMoreCells);
  const uint32_t start = control.ConsumeIntegralInRange<uint32_t>(0, h.occupiedCells - 1);
  for (uint32_t step = 0; step < h.occupiedCells; ++step) {
    // The rank among occupied cells is also the index of the cell's first block.
    const uint32_t r = (start + step) % h.occupiedCells;
    const uint32_t used = UsedSlots(blocks[r]);
    if (used == 0) continue;
    if (lastOnly) {
      // A cell whose references go on in further blocks ends there.
      const uint64_t cell = image.NthCell(zd::kOccupied, r);
      // This map has a bit per cell, not per rank, hence the NthCell step before it.
      if ((more[cell / 64] & (uint64_t{1} << (cell % 64))) != 0) continue;
    }
    *rank = r;
    *slot = lastOnly ? used - 1 : control.ConsumeIntegralInRange<uint32_t>(0, used - 1);
    return true;
  }
  return false;
}

// The point lies in both the cell and the entry's box, where a lookup has reason to follow this
// reference.
AimedPoint PointOfSlot(Image& image, FuzzedDataProvider& control, uint32_t rank, uint32_t entry) {
  const Box cell = image.CellBox(image.NthCell(zd::kOccupied, rank));
  return image.PointIn(Intersection(cell, image.EntryBox(entry)), control);
}

std::vector<AimedPoint> EmptyBox(Image& image, FuzzedDataProvider& control) {
  uint32_t rank, k;
  if (!PickSlot(image, control, false, &rank, &k)) return {};
  zd::ZDRefBlock& block = image.At<zd::ZDRefBlock>(zd::kFirstBlocks)[rank];
  const uint32_t entry = block.target[k] >> zd::kRefEntryShift;
  // With the lowest latitude above the highest, no point fits the box. The reference itself stays,
  // so referenceCount is left alone.
  block.minLat[k] = zd::kRelativeMax;
  block.maxLat[k] = zd::kRelativeMin;
  if (entry >= image.header().entryCount) return {};
  return {PointOfSlot(image, control, rank, entry)};
}

std::vector<AimedPoint> DropReference(Image& image, FuzzedDataProvider& control) {
  uint32_t rank, k;
  if (!PickSlot(image, control, true, &rank, &k)) return {};
  zd::ZDRefBlock& block = image.At<zd::ZDRefBlock>(zd::kFirstBlocks)[rank];
  // Must be read before the target is zeroed below, or the aimed point would be lost.
  const uint32_t entry = block.target[k] >> zd::kRefEntryShift;
  // Writes the very pattern SlotUsed takes for unused. Clearing the last slot leaves no gap for
  // UsedSlots to stop at.
  block.minLat[k] = block.minLon[k] = zd::kRelativeMax;
  block.maxLat[k] = block.maxLon[k] = zd::kRelativeMin;
  block.zone[k] = block.target[k] = 0;
  --image.header().referenceCount;
  if (entry >= image.header().entryCount) return {};
  return {PointOfSlot(image, control, rank, entry)};
}

std::vector<AimedPoint> ChangeChain(Image& image, FuzzedDataProvider& control) {
  const IndexFileHeader& h = image.header();
  if (h.chainCount == 0) return {};
  const uint32_t j = control.ConsumeIntegralInRange<uint32_t>(0, h.chainCount - 1);
  zd::Chain& chain = image.At<zd::Chain>(zd::kChains)[j];
  // The reference changes the file in place, so the aimed box needs this copy of the old record.
  const zd::Chain before = chain;
  int16_t delta = control.ConsumeIntegral<int16_t>();
  if (delta == 0) delta = 1;
  switch (control.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
      chain.south = static_cast<int16_t>(chain.south + delta);
      break;
    case 1:
      chain.west = static_cast<int16_t>(chain.west + delta);
      break;
    case 2:
      chain.north = static_cast<int16_t>(chain.north + delta);
      break;
    case 3:
      chain.east = static_cast<int16_t>(chain.east + delta);
      break;
    case 4:
      // Sign extension makes a negative delta wrap: -1 adds 0xFFFFFFFF, which lowers the position
      // by one.
      chain.position += static_cast<uint32_t>(static_cast<int32_t>(delta));
      break;
    case 5:
      chain.baseLat += delta;
      break;
    default:
      chain.baseLon += delta;
      break;
  }
  // The polygon whose records these are: the entry whose records start
  // last at or before them.
  uint32_t owner = UINT32_MAX, ownerChains = 0;
  // If entries' records start at 0, 4 and 9, record 6 belongs to the one starting at 4. Entries
  // without chains are passed over.
  for (uint32_t i = 0; i < h.entryCount; ++i) {
    const uint32_t chains = image.ChainsOf(i);
    if (chains != zd::kNoChains && chains <= j && (owner == UINT32_MAX || chains > ownerChains)) {
      owner = i;
      ownerChains = chains;
    }
  }
  std::vector<AimedPoint> points;
  zd::Vertex min, max;
  if (zd::ChainBox(before, &min, &max)) {
    // Beside the chain, where stepping over it or not decides the answer.
    points.push_back(image.PointIn(
        Box{int64_t{min.lat} - 2, int64_t{min.lon} - 2, int64_t{max.lat} + 2, int64_t{max.lon} + 2},
        control));
  }
  if (owner != UINT32_MAX) points.push_back(image.PointIn(image.EntryBox(owner), control));
  return points;
}

}  // namespace

// Returns the aimed points. An empty result doesn't mean an unchanged index: a slot may have been
// altered though its entry number gave no box to aim at.
std::vector<AimedPoint> Forge(Forgery forgery, FuzzedDataProvider& control, const ZDDatabase* db,
                              std::vector<uint8_t>* index) {
  if (index->size() < sizeof(IndexFileHeader) + zd::kCrcSize) return {};
  Image image(index, db);
  if (!image.valid()) return {};
  std::vector<AimedPoint> points;
  switch (forgery) {
    case Forgery::WholeCellEntry:
      points = ChangeWholeCell(image, control);
      break;
    case Forgery::OutlineRectangle:
      points = MarkRectangle(image, control);
      break;
    case Forgery::EmptiedBox:
      points = EmptyBox(image, control);
      break;
    case Forgery::DroppedReference:
      points = DropReference(image, control);
      break;
    case Forgery::ChainRecord:
      points = ChangeChain(image, control);
      break;
    case Forgery::None:
    case Forgery::kCount:
      break;
  }
  // Runs for every forgery, even one that found nothing to change; only the early returns above
  // leave the bytes untouched.
  image.Seal();
  return points;
}

}  // namespace zelk::fuzz
