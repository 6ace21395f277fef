// Zone database reader: opening and checking the file, decoding its numbers
// and strings in place from the mapping, and the point-in-zone lookup.
//
// Every read is bounded by db->length, the bytes before the digest, so a
// damaged file gives a shorter answer and never a read outside the mapping.
// The single-precision steps of the lookup are written one operation per
// expression and this file is built with -ffp-contract=off, so that each step
// is rounded on its own and host and device compute the same answers.

#include "timezone/zonedb.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "timezone/zonedb_format.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_internal.h"
#include "timezone/zonedb_reader.h"

using zd::AppendResult;
using zd::Chain;
using zd::kChainVertices;
using zd::kInlineRecords;
using zd::kNoZone;
using zd::LookupState;
using zd::PolygonOutcome;
using zd::ReadNumberAt;
using zd::ReadSigned;
using zd::ReadUnsigned;
using zd::ReadVertexStep;
using zd::ResultList;
using zd::Vertex;
using zd::WrapAdd;

// ---------------------------------------------------------------------------
// Conversions shared with the fallback zones.

namespace {

// The conversions themselves, file-local so that the lookup's inner loops get
// them inlined (the exported names below may be interposed in a shared
// library, which keeps the compiler from inlining them).
inline int32_t SaturateToInt32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

inline int64_t SaturateToInt64(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0f) return INT64_MAX;
  if (value <= -9223372036854775808.0f) return INT64_MIN;
  return static_cast<int64_t>(value);
}

inline float Scale(uint8_t precision) {
  return static_cast<float>(static_cast<int32_t>(1) << (precision - 1));
}

inline int32_t LatitudeToUnits(float latitude, float scale) {
  const float fraction = latitude / 90.0f;
  const float units = fraction * scale;
  return SaturateToInt32(units);
}

inline int32_t LongitudeToUnits(float longitude, float scale) {
  const float fraction = longitude / 180.0f;
  const float units = fraction * scale;
  return SaturateToInt32(units);
}

}  // namespace

int32_t ZDSaturateToInt32(float value) { return SaturateToInt32(value); }

int64_t ZDSaturateToInt64(float value) { return SaturateToInt64(value); }

float ZDScale(uint8_t precision) { return Scale(precision); }

int32_t ZDLatitudeToUnits(float latitude, float scale) { return LatitudeToUnits(latitude, scale); }

int32_t ZDLongitudeToUnits(float longitude, float scale) {
  return LongitudeToUnits(longitude, scale);
}

namespace {

// ---------------------------------------------------------------------------
// Opening.

const char* SourceFileName() {
  const char* slash = strrchr(__FILE__, '/');
  return slash ? slash + 1 : __FILE__;
}

ZDDatabase* FailOpen(ZDDatabase* db) {
  ZDCloseDatabase(db);
  return nullptr;
}

}  // namespace

// Where the text of the string at *position lies. Advances *position past
// the string's number (and past an inline text); false, with *position left
// unchanged, when the number cannot be read.
bool zd::LocateString(const ZDDatabase* db, uint32_t* position, bool* isInline, uint64_t* textStart,
                      uint32_t* textLength, bool* textOk) {
  uint32_t number, numberSize;
  if (!ReadNumberAt(db, *position, &number, &numberSize)) return false;
  *position += numberSize;
  *isInline = number < kZDFirstReference;
  *textOk = false;
  if (*isInline) {
    *textStart = *position;
    *textLength = number;
  } else {
    // Header strings are read while metadataOffset is still 0, so their
    // references resolve from the first byte of the file.
    const uint32_t target = db->metadataOffset + (number - kZDFirstReference);
    uint32_t lengthSize;
    if (!ReadNumberAt(db, target, textLength, &lengthSize)) return true;
    if (*textLength > kZDMaxReferencedLength) return true;
    *textStart = static_cast<uint64_t>(target) + lengthSize;
  }
  // The text must lie before db->length like every number does. A string
  // whose text would run past the data (into the digest or beyond the end
  // of the file) is refused rather than cut short. The position then stays
  // right after the string's number.
  *textOk = *textStart + *textLength <= static_cast<uint64_t>(db->length);
  return true;
}

namespace {

using zd::LocateString;

// Unmasks the text into copy and ends it with a NUL. Eight bytes at a time:
// zone names are a dozen or two bytes long and copied on every lookup. With
// `spare`, the caller has room for 6 more bytes after the NUL, and the tail
// is then one more word too: a byte loop of a varying count is a branch the
// processor guesses wrong on most lookups. The word stays inside the mapping
// for any text that ends before the digest (its 20 bytes are mapped after
// the data); the check keeps that so for any other caller.
void CopyText(const ZDDatabase* db, uint64_t textStart, uint32_t textLength, char* copy,
              bool spare) {
  const uint8_t* text = db->mapping + textStart;
  constexpr uint64_t kWordMask = uint64_t{kZDTextMask} * 0x0101010101010101u;
  uint32_t i = 0;
  for (; i + 8 <= textLength; i += 8) {
    uint64_t word;
    memcpy(&word, text + i, sizeof(word));
    word ^= kWordMask;
    memcpy(copy + i, &word, sizeof(word));
  }
  const uint64_t mapped = static_cast<uint64_t>(db->length) + kZDDigestSize;
  if (spare && i < textLength && textStart + i + 8 <= mapped) {
    uint64_t word;
    memcpy(&word, text + i, sizeof(word));
    word ^= kWordMask;
    memcpy(copy + i, &word, sizeof(word));
  } else {
    for (; i < textLength; ++i) copy[i] = static_cast<char>(text[i] ^ kZDTextMask);
  }
  copy[textLength] = '\0';
}

}  // namespace

char* ZDParseString(const ZDDatabase* db, uint32_t* position) {
  bool isInline, textOk;
  uint64_t textStart;
  uint32_t textLength;
  if (!LocateString(db, position, &isInline, &textStart, &textLength, &textOk) || !textOk) {
    return nullptr;
  }
  char* copy = static_cast<char*>(malloc(textLength + 1));
  if (isInline) *position += textLength;
  if (copy == nullptr) return nullptr;
  CopyText(db, textStart, textLength, copy, false);
  return copy;
}

namespace {
std::atomic<FILE*> diagnosticStream{nullptr};

FILE* DiagnosticStream() {
  FILE* stream = diagnosticStream.load();
  return stream != nullptr ? stream : stdout;
}
}  // namespace

void ZDSetDiagnosticStream(FILE* stream) { diagnosticStream.store(stream); }

namespace {

ZDDatabase* OpenDatabase(const char* path, bool buildIndex) {
  ZDDatabase* db = static_cast<ZDDatabase*>(calloc(1, sizeof(ZDDatabase)));
  if (db == nullptr) return nullptr;
  db->fd = -1;

  fprintf(DiagnosticStream(), "%s %d , open file : %s \n", SourceFileName(), __LINE__,
          path ? path : "(null)");
  if (path == nullptr) return FailOpen(db);

  // Without blocking: a FIFO would otherwise hold the caller until a writer
  // came. Only a regular file can be a database.
  db->fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (db->fd < 0) return FailOpen(db);
  struct stat st;
  if (fstat(db->fd, &st) != 0 || !S_ISREG(st.st_mode)) return FailOpen(db);

  const off_t size = lseek(db->fd, 0, SEEK_END);
  if (size < kZDMinFileSize) return FailOpen(db);
  if (lseek(db->fd, 0, SEEK_SET) != 0) return FailOpen(db);

  // The whole file is mapped, digest included, so ZDGetChecksum can be read.
  void* mapping = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, db->fd, 0);
  if (mapping == MAP_FAILED) return FailOpen(db);
  db->mapping = static_cast<const uint8_t*>(mapping);
  db->length = size - kZDDigestSize;
  db->checksum = db->mapping + db->length;

  if (db->length < kZDFixedHeaderSize) return FailOpen(db);
  if (memcmp(db->mapping, kZDMagic, kZDMagicSize) != 0) return FailOpen(db);
  db->tableType = db->mapping[3];
  db->version = db->mapping[4];
  db->precision = db->mapping[5];
  db->fieldCount = db->mapping[6];

  // The coordinate scale 1 << (precision - 1) must be a positive int32.
  if (db->precision < kZDMinPrecision || db->precision > kZDMaxPrecision) return FailOpen(db);

  uint32_t position = kZDFixedHeaderSize;
  if (db->fieldCount > 0) {
    db->fieldNames = static_cast<char**>(calloc(db->fieldCount, sizeof(char*)));
    if (db->fieldNames == nullptr) return FailOpen(db);
    for (uint32_t i = 0; i < db->fieldCount; ++i) {
      db->fieldNames[i] = ZDParseString(db, &position);  // null is kept
    }
  }
  db->notice = ZDParseString(db, &position);
  if (db->notice == nullptr) return FailOpen(db);

  uint32_t indexSize, metadataSize, dataSize;
  if (!ReadUnsigned(db, &position, &indexSize) || !ReadUnsigned(db, &position, &metadataSize) ||
      !ReadUnsigned(db, &position, &dataSize)) {
    return FailOpen(db);
  }
  db->bboxOffset = position;
  db->metadataOffset = position + indexSize;
  db->dataOffset = position + indexSize + metadataSize;

  // The regions must fill the data exactly. The sum is taken without
  // wrapping: sizes that only add up modulo 2^32 would put the regions out
  // of order.
  const uint64_t end = static_cast<uint64_t>(position) + indexSize + metadataSize + dataSize;
  if (end != static_cast<uint64_t>(db->length)) return FailOpen(db);

  // Without an index (a file it does not fit, or no memory) lookups scan.
  if (buildIndex) ZDBuildIndex(db);
  return db;
}

}  // namespace

ZDDatabase* ZDOpenDatabase(const char* path) { return OpenDatabase(path, true); }

ZDDatabase* ZDOpenDatabaseUnindexed(const char* path) { return OpenDatabase(path, false); }

void ZDCloseDatabase(ZDDatabase* db) {
  if (db == nullptr) return;
  if (db->fieldNames != nullptr) {
    for (uint32_t i = 0; i < db->fieldCount; ++i) free(db->fieldNames[i]);
    free(db->fieldNames);
  }
  free(db->notice);
  zd::ReleaseIndex(db->index);
  if (db->mapping != nullptr) {
    munmap(const_cast<uint8_t*>(db->mapping), static_cast<size_t>(db->length + kZDDigestSize));
  }
  if (db->fd >= 0) close(db->fd);
  free(db);
}

uint8_t ZDgetDBVersion(const ZDDatabase* db) { return db->version; }
uint8_t ZDGetTableType(const ZDDatabase* db) { return db->tableType; }
const char* ZDGetNotice(const ZDDatabase* db) { return db->notice; }
const uint8_t* ZDGetChecksum(const ZDDatabase* db) { return db->checksum; }
const uint8_t* ZDGetMapping(const ZDDatabase* db) { return db->mapping; }
int32_t ZDGetLength(const ZDDatabase* db) { return static_cast<int32_t>(db->length); }

// ---------------------------------------------------------------------------
// Lookup.

namespace {

// Quadrants around the test point, counted counter-clockwise from north-east:
// 0 north-east, 1 north-west, 2 south-west, 3 south-east (a vertex on the
// point's latitude counts as north, on its longitude as east). Computed
// without a branch: a polygon's vertices wander round the point.
int Quadrant(Vertex v, Vertex p) {
  const int south = v.lat < p.lat;
  const int west = v.lon < p.lon;
  return (south << 1) | (south ^ west);
}

// The edge's line as lat = a * lon + b, in single precision.
void EdgeLine(Vertex prev, Vertex cur, float* a, float* b) {
  const float dLat = static_cast<float>(cur.lat) - static_cast<float>(prev.lat);
  const float dLon = static_cast<float>(cur.lon) - static_cast<float>(prev.lon);
  *a = dLat / dLon;
  const float aLon = *a * static_cast<float>(cur.lon);
  *b = static_cast<float>(cur.lat) - aLon;
}

// Written with values and bitwise ands, so that it compiles to conditional
// moves: whether a foot lies on its edge is a coin toss near a border.
bool Between(int32_t value, int32_t end1, int32_t end2) {
  const int32_t low = end1 < end2 ? end1 : end2;
  const int32_t high = end1 < end2 ? end2 : end1;
  return (low <= value) & (value <= high);
}

// Keeps in state.best the squared distance (latitude units) from the test
// point to the edge prev-cur, when it is smaller.
void UpdateDistance(LookupState* state, Vertex prev, Vertex cur) {
  const float pLat = static_cast<float>(state->p.lat);
  const float pLon = static_cast<float>(state->p.lon);

  // The foot of the perpendicular from the point on the edge's line.
  float footLat, footLon;
  if (cur.lat != prev.lat && cur.lon != prev.lon) {
    float a, b;
    EdgeLine(prev, cur, &a, &b);
    const float aLat = a * pLat;
    const float along = aLat + pLon;
    const float aa = a * a;
    const float denominator = aa + 1.0f;
    const float ab = a * b;
    const float lonNumerator = along - ab;
    footLon = lonNumerator / denominator;
    const float aAlong = a * along;
    const float latNumerator = b + aAlong;
    footLat = latNumerator / denominator;
  } else if (cur.lat == prev.lat && cur.lon != prev.lon) {  // east-west edge
    footLat = static_cast<float>(cur.lat);
    footLon = pLon;
  } else {  // north-south edge, or a repeated vertex
    footLat = pLat;
    footLon = static_cast<float>(prev.lon);
  }

  int64_t dLat, dLon;
  if (Between(SaturateToInt32(footLon), prev.lon, cur.lon) &
      Between(SaturateToInt32(footLat), prev.lat, cur.lat)) {
    const float footDLat = footLat - pLat;
    const float footDLon = footLon - pLon;
    dLat = SaturateToInt64(footDLat);
    dLon = SaturateToInt64(footDLon);
  } else {  // the foot is off the segment: measure to the current vertex
    dLat = static_cast<int64_t>(cur.lat) - state->p.lat;
    dLon = static_cast<int64_t>(cur.lon) - state->p.lon;
  }
  // A longitude unit is twice a latitude unit, hence the factor 4.
  const uint64_t uLat = static_cast<uint64_t>(dLat);
  const uint64_t uLon = static_cast<uint64_t>(dLon);
  const uint64_t squared = uLat * uLat + 4 * (uLon * uLon);
  if (squared < state->best) state->best = squared;
}

// How far `value` lies outside [min(end1, end2), max(end1, end2)], less 2
// and at least 0. Written with values, not std::min's references, so that it
// compiles to conditional moves: which end is the smaller one depends on the
// edge's direction, a branch guessed wrong on every other edge.
ZD_HOT int32_t Gap(int32_t end1, int32_t end2, int32_t value) {
  const int32_t low = end1 < end2 ? end1 : end2;
  const int32_t high = end1 < end2 ? end2 : end1;
  const int32_t below = low - value;
  const int32_t above = value - high;
  const int32_t outside = below > above ? below : above;
  return (outside > 2 ? outside : 2) - 2;
}

// Whether the edge prev-cur could bring state.best down. The squared distance
// UpdateDistance computes for an edge is never below the one from the point
// to the edge's bounding box with each axis shortened by 2 units: a foot
// accepted as on the segment truncates into the box, so it lies less than one
// unit outside it, and rounding the difference to the point and truncating it
// cost at most one more unit while every coordinate is below 2^23 in
// magnitude (so every difference is exact in single precision). Edges that
// cannot win are skipped without changing the result; beyond 2^23 every edge
// is computed (the bound is then 0).
ZD_HOT uint64_t DistanceLowerBound(const LookupState* state, Vertex prev, Vertex cur) {
  // All four coordinates within [-2^23, 2^23): each offset fits 24 bits.
  constexpr uint32_t kHalf = 1u << 23;
  const uint32_t spread =
      (static_cast<uint32_t>(prev.lat) + kHalf) | (static_cast<uint32_t>(prev.lon) + kHalf) |
      (static_cast<uint32_t>(cur.lat) + kHalf) | (static_cast<uint32_t>(cur.lon) + kHalf);
  if (spread >= 2 * kHalf || !state->pointIsSmall) return 0;
  const Vertex p = state->p;
  const int32_t gapLat = Gap(prev.lat, cur.lat, p.lat);
  const int32_t gapLon = Gap(prev.lon, cur.lon, p.lon);
  return static_cast<uint64_t>(static_cast<int64_t>(gapLat) * gapLat) +
         4 * static_cast<uint64_t>(static_cast<int64_t>(gapLon) * gapLon);
}

ZD_HOT bool EdgeMayBeCloser(const LookupState* state, Vertex prev, Vertex cur) {
  return DistanceLowerBound(state, prev, cur) < state->best;
}

void MarkOnBorder(LookupState* state) {
  if (state->wantDistance) state->best = 0;
}

// Whether the chain can be stepped over (see Chain): the test point lies
// strictly outside its box, and the box is no nearer than the nearest edge
// so far.
bool ChainCannotMatter(const LookupState* state, const Chain& chain) {
  const Vertex p = state->p;
  if (!(chain.minLat > p.lat || chain.maxLat < p.lat || chain.minLon > p.lon ||
        chain.maxLon < p.lon)) {
    return false;
  }
  if (!state->wantDistance) return true;
  return !EdgeMayBeCloser(state, Vertex{chain.minLat, chain.minLon},
                          Vertex{chain.maxLat, chain.maxLon});
}

// The quadrant count of a path that stays in two neighbouring quadrants.
int32_t NeighbourStep(int from, int to) {
  if (to == from) return 0;
  return to == (from + 1) % 4 ? 1 : -1;
}

// The quadrant count of each step from quadrant `from` (row) to `to`
// (column): 0 in place, +1 counter-clockwise, -1 clockwise; kJump for a
// step across two quadrants, which the edge's crossing decides. A table
// rather than comparisons: which way a border's edges turn round a point
// near it is a coin toss for the branch predictor.
constexpr int8_t kJump = 2;
constexpr int8_t kQuadrantStep[16] = {0,     1,     kJump, -1,     //
                                      -1,    0,     1,     kJump,  //
                                      kJump, -1,    0,     1,      //
                                      1,     kJump, -1,    0};

// A walk along a ring: the vertex it stands on, that vertex's quadrant, and
// the quadrant count of the edges walked.
struct RingWalk {
  Vertex prev;
  int prevQuadrant;
  int32_t winding;
};

enum class WalkOutcome { Walked, OnVertex, OnSegment, ReadFailed };

// Counts the edge from walk.prev to cur into walk.winding, lowers state.best
// to its distance when that is wanted, and moves the walk on to cur.
template <bool kWantDistance>
ZD_HOT WalkOutcome WalkEdge(LookupState* state, Vertex cur, RingWalk* walk) {
  const Vertex p = state->p;
  const Vertex prev = walk->prev;
  if (cur.lat == p.lat && cur.lon == p.lon) return WalkOutcome::OnVertex;
  const int quadrant = Quadrant(cur, p);
  const int8_t step = kQuadrantStep[walk->prevQuadrant * 4 + quadrant];
  if (step != kJump) {
    walk->winding += step;
  } else {
    // The edge jumps two quadrants: which way round it passes depends on
    // where it crosses the point's latitude.
    float a, b;
    EdgeLine(prev, cur, &a, &b);
    const float rise = static_cast<float>(p.lat) - b;
    const int32_t crossing = SaturateToInt32(rise / a);
    if (crossing == p.lon) return WalkOutcome::OnSegment;
    const int32_t turn = p.lon > crossing ? 2 : -2;
    walk->winding += cur.lat < p.lat ? turn : -turn;
  }
  if (kWantDistance && EdgeMayBeCloser(state, prev, cur)) UpdateDistance(state, prev, cur);
  walk->prev = cur;
  walk->prevQuadrant = quadrant;
  return WalkOutcome::Walked;
}

// Measures the distances of a piece of edges, the edge whose box lies
// nearest the point first (`bound`: DistanceLowerBound of each edge): that
// one mostly brings state.best down to what the others cannot beat, and
// their tests then fail. Along an outline the edges come nearer the point
// one after the other, and measured in their order every one of them would
// be nearer than the last.
void MeasurePiece(LookupState* state, const Vertex* from, const Vertex* to, const uint64_t* bound,
                  uint32_t count, uint32_t nearest) {
  if (count == 0) return;  // a piece whose first read failed
  if (bound[nearest] < state->best) UpdateDistance(state, from[nearest], to[nearest]);
  for (uint32_t i = 0; i < count; ++i) {
    if (i != nearest && bound[i] < state->best) UpdateDistance(state, from[i], to[i]);
  }
}

// Walks the `n` vertices stored from *position on, each joined to the one
// before. With distances, edges are counted as they are read and measured
// after each piece of up to kChainVertices of them (see MeasurePiece): the
// smallest distance does not depend on the order, and where the walk ends
// early it has measured every edge it read.
template <bool kWantDistance>
WalkOutcome WalkVertices(LookupState* state, uint32_t* position, uint32_t n, RingWalk* walk) {
  if constexpr (!kWantDistance) {
    for (uint32_t i = 0; i < n; ++i) {
      int32_t stepLat, stepLon;
      if (!ReadVertexStep(state->db, position, &stepLat, &stepLon)) return WalkOutcome::ReadFailed;
      const Vertex cur{WrapAdd(walk->prev.lat, stepLat), WrapAdd(walk->prev.lon, stepLon)};
      const WalkOutcome outcome = WalkEdge<false>(state, cur, walk);
      if (outcome != WalkOutcome::Walked) return outcome;
    }
    return WalkOutcome::Walked;
  } else {
    // The walk and the position in locals, kept in registers through the
    // loop, and handed back on every way out.
    RingWalk w = *walk;
    uint32_t at = *position;
    const auto handBack = [&](WalkOutcome outcome) {
      *walk = w;
      *position = at;
      return outcome;
    };
    Vertex from[kChainVertices], to[kChainVertices];
    uint64_t bound[kChainVertices];
    while (n > 0) {
      const uint32_t piece = std::min(n, kChainVertices);
      uint32_t nearest = 0;
      for (uint32_t i = 0; i < piece; ++i) {
        int32_t stepLat, stepLon;
        if (!ReadVertexStep(state->db, &at, &stepLat, &stepLon)) {
          MeasurePiece(state, from, to, bound, i, nearest);
          return handBack(WalkOutcome::ReadFailed);
        }
        const Vertex prev = w.prev;
        const Vertex cur{WrapAdd(prev.lat, stepLat), WrapAdd(prev.lon, stepLon)};
        // A walk that meets the point ends on the border, where the
        // distance is 0 whatever the edges before measured.
        const WalkOutcome outcome = WalkEdge<false>(state, cur, &w);
        if (outcome != WalkOutcome::Walked) return handBack(outcome);
        from[i] = prev;
        to[i] = cur;
        bound[i] = DistanceLowerBound(state, prev, cur);
        if (bound[i] < bound[nearest]) nearest = i;
      }
      MeasurePiece(state, from, to, bound, piece, nearest);
      n -= piece;
    }
    return handBack(WalkOutcome::Walked);
  }
}

// Starts a walk on the ring's first vertex, stored at *position: no edge
// leads into it.
WalkOutcome StartWalk(LookupState* state, uint32_t* position, RingWalk* walk) {
  int32_t stepLat, stepLon;
  if (!ReadVertexStep(state->db, position, &stepLat, &stepLon)) return WalkOutcome::ReadFailed;
  const Vertex first{stepLat, stepLon};
  if (first.lat == state->p.lat && first.lon == state->p.lon) return WalkOutcome::OnVertex;
  *walk = RingWalk{first, Quadrant(first, state->p), 0};
  return WalkOutcome::Walked;
}

constexpr uint32_t kNoChain = UINT32_MAX;

// The safezone is the smallest distance over every edge of every polygon
// tested, and neither the order in which edges are measured changes a
// minimum nor the order in which they are counted changes a quadrant count.
// The chain whose box lies nearest the point is walked first, on its own:
// that brings state.best close to its final value at once, so the walk of
// the others steps over chains and skips edges that cannot be nearer,
// instead of measuring everything before the point's own neighbourhood.
// Returns the chain and sets *winding to its count, or kNoChain when no
// chain may be nearer than state.best already is, or the walk of the
// chain met the point or a read that failed: the walk in order then comes
// to that in its place, as it would without this one.
uint32_t WalkNearestChain(LookupState* state, uint32_t count, const Chain* chains,
                          int32_t* winding) {
  const uint32_t chainCount = (count + kChainVertices - 1) / kChainVertices;
  uint64_t nearest = UINT64_MAX;
  uint32_t pick = 0;
  for (uint32_t j = 0; j < chainCount; ++j) {
    const uint64_t bound = DistanceLowerBound(state, Vertex{chains[j].minLat, chains[j].minLon},
                                              Vertex{chains[j].maxLat, chains[j].maxLon});
    if (bound < nearest) {
      nearest = bound;
      pick = j;
    }
  }
  if (nearest >= state->best) return kNoChain;
  const Chain& chain = chains[pick];
  uint32_t position = chain.position;
  uint32_t begin = pick * kChainVertices;
  const uint32_t end = std::min(count, begin + kChainVertices);
  RingWalk walk;
  if (pick == 0) {
    if (StartWalk(state, &position, &walk) != WalkOutcome::Walked) return kNoChain;
    begin = 1;
  } else {
    // A later chain starts at the edge from its base.
    const Vertex base{chain.baseLat, chain.baseLon};
    walk = RingWalk{base, Quadrant(base, state->p), 0};
  }
  if (WalkVertices<true>(state, &position, end - begin, &walk) != WalkOutcome::Walked) {
    return kNoChain;
  }
  *winding = walk.winding;
  return pick;
}

// Tests whether the ring of `count` vertices whose first step is at
// `position` holds the test point, by counting quadrant steps around it:
// -4 for a clockwise ring around the point, +4 for a counter-clockwise one.
// With chains, the walk goes chain by chain and steps over those that
// cannot matter, and over the one walked first.
template <bool kWantDistance>
PolygonOutcome WalkRing(LookupState* state, uint32_t position, uint32_t count, const Chain* chains,
                        ZDLookupResult* code) {
  // A ring without vertices has no edge and holds nothing.
  if (count == 0) return PolygonOutcome::NoResult;
  const Vertex p = state->p;
  uint32_t walked = kNoChain;
  int32_t walkedWinding = 0;
  if (kWantDistance && chains != nullptr) {
    walked = WalkNearestChain(state, count, chains, &walkedWinding);
  }
  RingWalk walk{{0, 0}, 0, 0};
  Vertex first{0, 0};
  WalkOutcome outcome = WalkOutcome::Walked;
  // Vertices [begin, end) are walked in one run; a run ends where a chain
  // that may be stepped over starts.
  const uint32_t runLength = chains != nullptr ? kChainVertices : count;
  for (uint32_t begin = 0; begin < count && outcome == WalkOutcome::Walked; begin += runLength) {
    const uint32_t end = std::min(count, begin + runLength);
    if (chains != nullptr) {
      const uint32_t chain = begin / kChainVertices;
      const bool stepOver = chain == walked || ChainCannotMatter(state, chains[chain]);
      if (stepOver) {
        // Step over the chain to its last vertex, the next record's base.
        const Chain& next = chains[chain + 1];
        const Vertex last{next.baseLat, next.baseLon};
        const int quadrant = Quadrant(last, p);
        if (begin == 0) {
          first = Vertex{chains[0].baseLat, chains[0].baseLon};
          walk.prevQuadrant = Quadrant(first, p);
        }
        walk.winding +=
            chain == walked ? walkedWinding : NeighbourStep(walk.prevQuadrant, quadrant);
        walk.prev = last;
        walk.prevQuadrant = quadrant;
        position = next.position;
        continue;
      }
    }
    uint32_t n = end - begin;
    if (begin == 0) {
      outcome = StartWalk(state, &position, &walk);
      if (outcome != WalkOutcome::Walked) break;
      first = walk.prev;
      --n;
    }
    outcome = WalkVertices<kWantDistance>(state, &position, n, &walk);
  }
  // The closing edge, back to the first vertex.
  if (outcome == WalkOutcome::Walked) outcome = WalkEdge<kWantDistance>(state, first, &walk);
  switch (outcome) {
    case WalkOutcome::Walked:
      break;
    case WalkOutcome::ReadFailed:
      return PolygonOutcome::ReadFailed;
    case WalkOutcome::OnVertex:
      *code = ZDLookupResult::OnBorderVertex;
      MarkOnBorder(state);
      return PolygonOutcome::Result;
    case WalkOutcome::OnSegment:
      *code = ZDLookupResult::OnBorderSegment;
      MarkOnBorder(state);
      return PolygonOutcome::Result;
  }

  switch (walk.winding) {
    case -4:
      *code = ZDLookupResult::InZone;
      return PolygonOutcome::Result;
    case 0:
      return PolygonOutcome::NoResult;
    case 4:
      *code = ZDLookupResult::InExcludedZone;
      return PolygonOutcome::Result;
    default:
      *code = ZDLookupResult::OnBorderSegment;
      MarkOnBorder(state);
      return PolygonOutcome::Result;
  }
}

PolygonOutcome TestRing(LookupState* state, uint32_t position, uint32_t count, const Chain* chains,
                        ZDLookupResult* code) {
  return state->wantDistance ? WalkRing<true>(state, position, count, chains, code)
                             : WalkRing<false>(state, position, count, chains, code);
}

}  // namespace

zd::PolygonOutcome zd::TestPolygon(LookupState* state, uint32_t position, uint32_t count,
                                   const Chain* chains, ZDLookupResult* code) {
  return TestRing(state, position, count, chains, code);
}

namespace {

// Scans the index entries from `begin` up to `end` (an entry boundary), with
// the running zone and polygon offsets as they stand at `begin`, and appends
// a record for every polygon that gives a code. Stops at the first entry
// lying wholly north of the point, and at the first sign of damage.
void ScanIndexRange(LookupState* state, uint32_t begin, uint32_t end, uint32_t zoneRun,
                    uint32_t polyRun, ResultList* list) {
  const ZDDatabase* db = state->db;
  uint32_t position = begin;
  while (position < end) {
    if (position >= static_cast<uint64_t>(db->length)) return;
    int32_t minLat, minLon, maxLat, maxLon, zoneStep;
    uint32_t polyStep;
    if (!ReadSigned(db, &position, &minLat) || !ReadSigned(db, &position, &minLon) ||
        !ReadSigned(db, &position, &maxLat) || !ReadSigned(db, &position, &maxLon) ||
        !ReadSigned(db, &position, &zoneStep) || !ReadUnsigned(db, &position, &polyStep)) {
      return;
    }
    if (minLat > state->latF) return;  // sorted by minimum latitude
    zoneRun += static_cast<uint32_t>(zoneStep);
    polyRun += polyStep;

    // Closed box: a point on its edge is inside.
    if (minLon > state->lonF || maxLat < state->latF || maxLon < state->lonF) continue;
    // The zone record and the polygon must lie inside their regions.
    if (static_cast<uint64_t>(db->metadataOffset) + zoneRun >= db->dataOffset) continue;
    if (static_cast<uint64_t>(db->dataOffset) + polyRun >= static_cast<uint64_t>(db->length)) {
      continue;
    }

    uint32_t polygon = db->dataOffset + polyRun;
    uint32_t vertexCount;
    if (!ReadUnsigned(db, &polygon, &vertexCount)) return;
    if (vertexCount > kZDMaxPolygonVertices) return;

    ZDLookupResult code;
    switch (TestRing(state, polygon, vertexCount, nullptr, &code)) {
      case PolygonOutcome::ReadFailed:
        return;
      case PolygonOutcome::NoResult:
        break;
      case PolygonOutcome::Result:
        if (!AppendResult(list, code, zoneRun, db)) return;
        break;
    }
  }
}

// Folds the records of each zone into one: a border code wins, otherwise the
// zone holds the point when its outlines outnumber its excluded areas (or the
// other way round: a lone counter-clockwise outline still counts as in zone).
// Zones that cancel out are dropped. The order of first appearance is kept.
void FoldByZone(ResultList* list) {
  ZDResult* records = list->records;
  if (list->count == 1) {
    // A lone record: an outline or an excluded area alone folds to in zone.
    if (records[0].code == ZDLookupResult::InExcludedZone) records[0].code = ZDLookupResult::InZone;
    return;
  }
  list->loneZone = kNoZone;  // whichever record is left, its zone is found from its offset
  for (size_t i = 0; i < list->count; ++i) {
    if (records[i].code == ZDLookupResult::Ignore) continue;
    const uint32_t zone = records[i].zoneOffset;
    int32_t tally = 0;
    bool onBorder = false;
    ZDLookupResult borderCode = ZDLookupResult::Ignore;
    for (size_t j = i; j < list->count; ++j) {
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
  for (size_t i = 0; i < list->count; ++i) {
    if (records[i].code != ZDLookupResult::Ignore) records[kept++] = records[i];
  }
  list->count = kept;
}

// The caller's array: the records, the terminator, and after it each
// record's value slots and the text of its zone's first field value, in one
// allocation; ZDFreeResults tells by the terminator's mark. A database
// without fields has no slot for a value, so its records keep values null.
// Where the one allocation cannot be had, the records get an array of their
// own and each record separate allocations, as before.
constexpr uint32_t kSeparateValues = 0;
constexpr uint32_t kValuesInArray = 1;
constexpr uint32_t kValuesInAnswerBlock = 2;  // the same, in a block of kAnswerBlockBytes

// Answers that fit (no zone, or one zone and its name) are made in blocks of
// one size, and each thread keeps the last such block it released for its
// next answer. Most lookups then make and release their answer without the
// allocator, whose two calls cost more than the rest of a lookup at sea.
//
// The kept block is a thread_local of a trivial type (no destructor for the
// runtime to run); a thread-specific key, set once per thread on its first
// kept block, frees it when the thread ends. Key destructors run after the
// thread's C++ thread_local destructors and before its thread-local storage
// goes; a block released from another key's destructor after this one ran
// is kept again and the key set again, which makes the thread run this
// destructor once more. The destructor is code of this library, which the
// system server, like any process that loads it through the VM, never
// unloads.
constexpr size_t kAnswerBlockBytes = 128;

struct KeptAnswerBlock {
  void* block;
  bool keyed;  // the thread's key value is set
};
thread_local KeptAnswerBlock tKept;

void FreeKeptAnswerBlock(void* value) {
  KeptAnswerBlock* kept = static_cast<KeptAnswerBlock*>(value);
  free(kept->block);
  kept->block = nullptr;
  kept->keyed = false;
}

struct AnswerBlockKey {
  pthread_key_t key;
  bool ready;
};

const AnswerBlockKey& KeptAnswerBlockKey() {
  static const AnswerBlockKey kept = [] {
    AnswerBlockKey k{};
    k.ready = pthread_key_create(&k.key, FreeKeptAnswerBlock) == 0;
    return k;
  }();
  return kept;
}

void* NewAnswerBlock() {
  KeptAnswerBlock& kept = tKept;
  if (kept.block != nullptr) {
    void* block = kept.block;
    kept.block = nullptr;
    return block;
  }
  return malloc(kAnswerBlockBytes);
}

void ReleaseAnswerBlock(void* block) {
  KeptAnswerBlock& kept = tKept;
  if (kept.block == nullptr) {
    if (!kept.keyed) {
      const AnswerBlockKey& key = KeptAnswerBlockKey();
      kept.keyed = key.ready && pthread_setspecific(key.key, &kept) == 0;
    }
    if (kept.keyed) {
      kept.block = block;
      return;
    }
  }
  free(block);
}

// The array for a lone record, the answer of most lookups, in the same
// layout: without the loops and the text table of the general case, whose
// varying trip counts cost more than the copy itself. Null when its text
// cannot be read or memory runs out; the general case then decides. The
// text's place comes from the index's zone table when the lookup knows the
// zone's number.
ZDResult* MakeLoneResult(const ZDDatabase* db, const ZDResult& record, uint32_t zone) {
  uint64_t textStart;
  uint32_t textLength;
  if (zone != kNoZone) {
    if (!zd::IndexZoneText(db, zone, &textStart, &textLength)) return nullptr;
  } else {
    uint32_t position = db->metadataOffset + record.zoneOffset;
    bool isInline, textOk;
    if (!LocateString(db, &position, &isInline, &textStart, &textLength, &textOk) || !textOk) {
      return nullptr;
    }
  }
  const size_t slots = db->fieldCount;
  // Spare bytes after the text (see CopyText).
  const size_t bytes = 2 * sizeof(ZDResult) + slots * sizeof(char*) + textLength + 1 + 7;
  const bool inBlock = bytes <= kAnswerBlockBytes;
  ZDResult* out = static_cast<ZDResult*>(inBlock ? NewAnswerBlock() : malloc(bytes));
  if (out == nullptr) return nullptr;
  char** values = reinterpret_cast<char**>(out + 2);
  char* text = reinterpret_cast<char*>(values + slots);
  out[0] = record;
  out[0].values = values;
  values[0] = text;
  CopyText(db, textStart, textLength, text, true);
  out[1] = ZDResult{ZDLookupResult::End, inBlock ? kValuesInAnswerBlock : kValuesInArray, 0,
                    nullptr, nullptr};
  return out;
}

ZDResult* MakeResults(const ZDDatabase* db, const ResultList& list) {
  const size_t count = list.count;
  if (count == 0) {  // no zone holds the point: the terminator alone
    ZDResult* out = static_cast<ZDResult*>(NewAnswerBlock());
    if (out == nullptr) return nullptr;
    out[0] = ZDResult{ZDLookupResult::End, kValuesInAnswerBlock, 0, nullptr, nullptr};
    return out;
  }
  if (count == 1 && db->fieldCount != 0) {
    ZDResult* lone = MakeLoneResult(db, list.records[0], list.loneZone);
    if (lone != nullptr) return lone;
  }
  const size_t recordBytes = (count + 1) * sizeof(ZDResult);
  const bool withValues = db->fieldCount != 0;
  struct Text {
    uint64_t start;
    uint32_t length;
    bool ok;
  };
  Text inlineTexts[kInlineRecords];
  Text* texts = nullptr;
  ZDResult* out = nullptr;
  if (withValues) {
    texts =
        count <= kInlineRecords ? inlineTexts : static_cast<Text*>(malloc(count * sizeof(Text)));
  }
  if (texts != nullptr) {
    size_t textBytes = 0;
    for (size_t i = 0; i < count; ++i) {
      uint32_t position = db->metadataOffset + list.records[i].zoneOffset;
      bool isInline;
      Text& t = texts[i];
      t.ok = LocateString(db, &position, &isInline, &t.start, &t.length, &t.ok) && t.ok;
      if (t.ok) textBytes += t.length + 1;
    }
    const size_t slots = count * db->fieldCount;
    // Spare bytes after the last text (see CopyText).
    out = static_cast<ZDResult*>(malloc(recordBytes + slots * sizeof(char*) + textBytes + 7));
    if (out != nullptr) {
      memcpy(out, list.records, count * sizeof(ZDResult));
      char** values = reinterpret_cast<char**>(out + count + 1);
      char* text = reinterpret_cast<char*>(values + slots);
      for (size_t i = 0; i < count; ++i) {
        // Only the first slot is ever filled or read; the others stay unset.
        out[i].values = values + i * db->fieldCount;
        out[i].values[0] = nullptr;
        if (!texts[i].ok) continue;
        CopyText(db, texts[i].start, texts[i].length, text, true);
        out[i].values[0] = text;
        text += texts[i].length + 1;
      }
      out[count] = ZDResult{ZDLookupResult::End, kValuesInArray, 0, nullptr, nullptr};
    }
    if (texts != inlineTexts) free(texts);
    if (out != nullptr) return out;
  }
  out = static_cast<ZDResult*>(malloc(recordBytes));
  if (out == nullptr) return nullptr;
  memcpy(out, list.records, count * sizeof(ZDResult));
  if (withValues) {
    for (size_t i = 0; i < count; ++i) {
      out[i].values = static_cast<char**>(malloc(db->fieldCount * sizeof(char*)));
      if (out[i].values == nullptr) continue;
      uint32_t position = db->metadataOffset + out[i].zoneOffset;
      out[i].values[0] = ZDParseString(db, &position);
    }
  }
  out[count] = ZDResult{ZDLookupResult::End, kSeparateValues, 0, nullptr, nullptr};
  return out;
}

}  // namespace

namespace {

ZDResult* Lookup(const ZDDatabase* db, float latitude, float longitude, float* safezone,
                 bool useGrid) {
  ResultList list;
  const float scale = Scale(db->precision);
  LookupState state;
  state.db = db;
  state.latF = LatitudeToUnits(latitude, scale);
  state.lonF = LongitudeToUnits(longitude, scale);
  state.p = Vertex{state.latF, WrapAdd(state.lonF, -3)};
  state.wantDistance = safezone != nullptr;
  state.pointIsSmall = ((static_cast<uint32_t>(state.p.lat) + (1u << 23)) |
                        (static_cast<uint32_t>(state.p.lon) + (1u << 23))) < (1u << 24);
  state.best = UINT64_MAX;

  bool answered = false;
  if (useGrid && db->index != nullptr) {
    answered = zd::IndexLookup(&state, db->index, &list);
    if (!answered) {  // start again without it
      list.Clear();
      state.best = UINT64_MAX;
    }
  }
  if (!answered && db->bboxOffset < db->metadataOffset) {
    ScanIndexRange(&state, db->bboxOffset, db->metadataOffset, 0, 0, &list);
  }
  FoldByZone(&list);
  ZDResult* results = MakeResults(db, list);
  if (results == nullptr) return nullptr;

  if (safezone != nullptr) {
    // With no edge met, best is still UINT64_MAX, which converts to 2^64
    // exactly; its root is 2^32, exactly.
    const float root =
        state.best == UINT64_MAX ? 4294967296.0f : std::sqrt(static_cast<float>(state.best));
    const float degrees = root * 90.0f;
    // scale is a power of two, 2^(precision-1) with precision 1..31, so
    // its reciprocal is exact and the product is the quotient, rounded
    // the same way, at a fraction of a division's latency.
    uint32_t reciprocalBits = static_cast<uint32_t>(127 - (db->precision - 1)) << 23;
    float reciprocal;
    memcpy(&reciprocal, &reciprocalBits, sizeof(reciprocal));
    *safezone = degrees * reciprocal;
  }
  return results;
}

}  // namespace

ZDResult* ZDLookup(const ZDDatabase* db, float latitude, float longitude, float* safezone) {
  return Lookup(db, latitude, longitude, safezone, true);
}

ZDResult* ZDLookupByScan(const ZDDatabase* db, float latitude, float longitude, float* safezone) {
  return Lookup(db, latitude, longitude, safezone, false);
}

void ZDFreeResults(ZDResult* results) {
  if (results == nullptr) return;
  ZDResult* end = results;
  while (end->code != ZDLookupResult::End) ++end;
  // The terminator's zone offset tells whether the values live in the
  // array's own allocation, and whether that is an answer block (see
  // MakeResults).
  if (end->zoneOffset == kSeparateValues) {
    for (ZDResult* record = results; record != end; ++record) {
      if (record->values != nullptr) {
        free(record->values[0]);
        free(record->values);
      }
    }
  }
  if (end->zoneOffset == kValuesInAnswerBlock) {
    ReleaseAnswerBlock(results);
  } else {
    free(results);
  }
}

const char* ZDLookupResultToString(int32_t code) {
  switch (static_cast<ZDLookupResult>(code)) {
    case ZDLookupResult::Ignore:
      return "Ignore";
    case ZDLookupResult::End:
      return "End";
    case ZDLookupResult::ParsingError:
      return "Parsing error";
    case ZDLookupResult::NotInZone:
      return "Not in zone";
    case ZDLookupResult::InZone:
      return "In zone";
    case ZDLookupResult::InExcludedZone:
      return "In excluded zone";
    case ZDLookupResult::OnBorderVertex:
      return "Target point is border vertex";
    case ZDLookupResult::OnBorderSegment:
      return "Target point is on border";
  }
  return "Unknown";
}
