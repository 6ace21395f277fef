// The database's index entries as the zone index holds them (see
// zonedb_index_entries.h).

#include "timezone/zonedb_index_entries.h"

#include <algorithm>

#include "timezone/zonedb_format.h"
#include "timezone/zonedb_reader.h"

namespace {

using zd::kShapeClockwiseRectangle;
using zd::kShapeCounterClockwiseRectangle;
using zd::kShapeInsetShift;
using zd::kShapeOutline;
using zd::ReadSigned;
using zd::ReadUnsigned;

// Whether the four vertices stored at `position` are the corners of the box
// (or of the box cut short on the east), in which direction they run, and
// how far short.
uint32_t RectangleShape(const ZDDatabase* db, uint32_t position, int32_t minLat, int32_t minLon,
                        int32_t maxLat, int32_t maxLon) {
  // Within these bounds two coordinates differ by less than 2^24, which single precision holds
  // exactly.
  constexpr int32_t kLimit = 1 << 23;
  auto within = [](int32_t v) { return v > -kLimit && v < kLimit; };
  if (!within(minLat) || !within(minLon) || !within(maxLat) || !within(maxLon) ||
      minLat >= maxLat || minLon >= maxLon) {
    return kShapeOutline;
  }
  int32_t lat[4], lon[4];
  int32_t curLat = 0, curLon = 0;
  for (int i = 0; i < 4; ++i) {
    int32_t stepLat, stepLon;
    if (!ReadSigned(db, &position, &stepLat) || !ReadSigned(db, &position, &stepLon)) {
      return kShapeOutline;
    }
    // Vertices are stored as steps from the one before, the first from 0. Adding them unsigned
    // makes a damaged sum wrap instead of overflowing a signed integer, which would be undefined.
    curLat = static_cast<int32_t>(static_cast<uint32_t>(curLat) + static_cast<uint32_t>(stepLat));
    curLon = static_cast<int32_t>(static_cast<uint32_t>(curLon) + static_cast<uint32_t>(stepLon));
    lat[i] = curLat;
    lon[i] = curLon;
  }
  // The east side comes from the vertices, since the box may reach further; the other three sides
  // must match the box.
  const int32_t east = std::max(std::max(lon[0], lon[1]), std::max(lon[2], lon[3]));
  if (east <= minLon || east > maxLon) return kShapeOutline;
  for (int i = 0; i < 4; ++i) {
    if ((lat[i] != minLat && lat[i] != maxLat) || (lon[i] != minLon && lon[i] != east)) {
      return kShapeOutline;
    }
  }
  // Consecutive corners share exactly one coordinate: the ring goes round.
  int64_t area2 = 0;
  for (int i = 0; i < 4; ++i) {
    const int j = (i + 1) % 4;
    // Both coordinates equal means a repeated corner, both different a diagonal; either way this
    // is not a rectangle's side.
    if ((lat[i] == lat[j]) == (lon[i] == lon[j])) return kShapeOutline;
    // Sums twice the signed area, with longitude as x. The products stay below 2^46, far inside 64
    // bits.
    area2 += static_cast<int64_t>(lon[i]) * lat[j] - static_cast<int64_t>(lon[j]) * lat[i];
  }
  // A ring that walks back and forth over the corners (A B A B, A B C B)
  // passes the checks above but encloses nothing: its quadrant count is 0.
  if (area2 == 0) return kShapeOutline;
  const uint32_t direction = area2 < 0 ? kShapeClockwiseRectangle : kShapeCounterClockwiseRectangle;
  // For example, (lat, lon) corners (0,0), (10,0), (10,10), (0,10) sum to -200, so clockwise. With
  // a maxLon of 12 the inset is 2 and the shape is 1 | 2 << 2 = 9.
  return direction | (static_cast<uint32_t>(maxLon - east) << kShapeInsetShift);
}

}  // namespace

zd::EntryReader zd::StartEntries(const ZDDatabase* db) {
  // The lowest possible previous latitude lets the first entry pass the order check whatever its
  // own is.
  return EntryReader{db, db->bboxOffset, 0, 0, INT32_MIN};
}

zd::EntryRead zd::ReadEntry(EntryReader* reader, ZDIndexEntry* entry, uint32_t* polygon,
                            uint32_t* vertexCount) {
  const EntryRead read = ReadEntryBox(reader, entry);
  // Past this point the polygon's offset is known to lie below the database's length, which the
  // sum below relies on.
  if (read != EntryRead::Kept) return read;
  const ZDDatabase* db = reader->db;
  uint32_t at = db->dataOffset + entry->polyRun;
  uint32_t count;
  if (!ReadUnsigned(db, &at, &count) || count > kZDMaxPolygonVertices) return EntryRead::Bad;
  // Any other count keeps the outline shape that ReadEntryBox set.
  if (count == 4) {
    entry->shape =
        RectangleShape(db, at, entry->minLat, entry->minLon, entry->maxLat, entry->maxLon);
  }
  *polygon = at;
  *vertexCount = count;
  return EntryRead::Kept;
}

zd::EntryRead zd::ReadEntryBox(EntryReader* reader, ZDIndexEntry* entry) {
  const ZDDatabase* db = reader->db;
  // The index region ends where the metadata begins.
  if (reader->position >= db->metadataOffset) return EntryRead::End;
  int32_t minLat, minLon, maxLat, maxLon, zoneStep;
  uint32_t polyStep;
  uint32_t* position = &reader->position;
  // The reads move the reader itself, so after Bad it may stand in the middle of an entry and the
  // walk cannot go on.
  if (!ReadSigned(db, position, &minLat) || !ReadSigned(db, position, &minLon) ||
      !ReadSigned(db, position, &maxLat) || !ReadSigned(db, position, &maxLon) ||
      !ReadSigned(db, position, &zoneStep) || !ReadUnsigned(db, position, &polyStep) ||
      minLat < reader->previousMinLat) {
    return EntryRead::Bad;
  }
  reader->previousMinLat = minLat;
  // Both offsets advance before the region checks, because the steps of a skipped entry still
  // count for the entries after it. The zone step may be negative: 40 with a step of -8 wraps
  // round to 32.
  reader->zoneRun += static_cast<uint32_t>(zoneStep);
  reader->polyRun += polyStep;
  const uint32_t zoneRun = reader->zoneRun, polyRun = reader->polyRun;
  // Entries whose records lie outside their regions are always skipped.
  if (static_cast<uint64_t>(db->metadataOffset) + zoneRun >= db->dataOffset) {
    return EntryRead::Skipped;
  }
  if (static_cast<uint64_t>(db->dataOffset) + polyRun >= static_cast<uint64_t>(db->length)) {
    return EntryRead::Skipped;
  }
  *entry = ZDIndexEntry{minLat, minLon, maxLat, maxLon, zoneRun, polyRun, kNoChains, kShapeOutline};
  return EntryRead::Kept;
}

uint32_t zd::ShapeOf(const ZDDatabase* db, const ZDIndexEntry& entry) {
  uint32_t at = db->dataOffset + entry.polyRun;
  uint32_t count;
  // The entry comes from the caller, not from a walk that has checked it, so its offset is tested
  // again before anything is read there.
  if (static_cast<uint64_t>(db->dataOffset) + entry.polyRun >= static_cast<uint64_t>(db->length) ||
      !ReadUnsigned(db, &at, &count) || count != 4) {
    return kShapeOutline;
  }
  return RectangleShape(db, at, entry.minLat, entry.minLon, entry.maxLat, entry.maxLon);
}

zd::ZDZoneText zd::ZoneTextOf(const ZDDatabase* db, uint32_t zoneRun) {
  // The offset is not checked against the metadata region here; ReadEntryBox does that for the
  // entries it keeps.
  uint32_t position = db->metadataOffset + zoneRun;
  bool isInline, textOk = false;
  uint64_t textStart = 0;
  uint32_t textLength = 0;
  const bool located = LocateString(db, &position, &isInline, &textStart, &textLength, &textOk);
  // The flag is 1 only when the string was both located and found readable; the start and length
  // mean nothing without it.
  return ZDZoneText{zoneRun, static_cast<uint32_t>(textStart), textLength,
                    located && textOk ? 1u : 0u};
}
