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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "timezone/zonedb_format.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_lookup.h"
#include "timezone/zonedb_polygon.h"
#include "timezone/zonedb_reader.h"
#include "timezone/zonedb_reader_testing.h"
#include "timezone/zonedb_results.h"

using zd::AppendResult;
using zd::kInlineRecords;
using zd::kNoZone;
using zd::LatitudeToUnits;
using zd::LocateString;
using zd::LongitudeToUnits;
using zd::LookupState;
using zd::PolygonOutcome;
using zd::ReadNumberAt;
using zd::ReadSigned;
using zd::ReadUnsigned;
using zd::ResultList;
using zd::SaturateToInt32;
using zd::SaturateToInt64;
using zd::Scale;
using zd::Vertex;
using zd::WrapAdd;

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

// Releases the partly built record and returns null with errno set to
// `error`: the failed call's own errno, or EINVAL for a file that is no
// database, so that a caller can tell "cannot open now" from "not valid".
ZDDatabase* FailOpen(ZDDatabase* db, int error) {
  ZDCloseDatabase(db);
  errno = error;
  return nullptr;
}

}  // namespace

namespace {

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

bool ZDZoneValueReadable(const ZDDatabase* db, uint32_t zoneOffset) {
  if (db->fieldCount == 0) return false;
  uint32_t position = db->metadataOffset + zoneOffset;
  bool isInline, textOk;
  uint64_t textStart;
  uint32_t textLength;
  return LocateString(db, &position, &isInline, &textStart, &textLength, &textOk) && textOk;
}

namespace {
std::atomic<FILE*> diagnosticStream{nullptr};
std::atomic<bool> diagnosticLine{true};

FILE* DiagnosticStream() {
  FILE* stream = diagnosticStream.load();
  return stream != nullptr ? stream : stdout;
}
}  // namespace

void ZDSetDiagnosticStream(FILE* stream) { diagnosticStream.store(stream); }

void ZDSetDiagnosticLine(bool on) { diagnosticLine.store(on); }

namespace {

// Opens `path`, or, `fromDescriptor`, takes `fd` (open on the file that
// `path` names, which is then only printed): the descriptor belongs to the
// record from here on, and is closed with it on failure.
ZDDatabase* OpenDatabase(const char* path, int fd, bool fromDescriptor) {
  ZDDatabase* db = static_cast<ZDDatabase*>(calloc(1, sizeof(ZDDatabase)));
  if (db == nullptr) {
    if (fromDescriptor && fd >= 0) close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  db->fd = fromDescriptor ? fd : -1;

  if (diagnosticLine.load()) {
    fprintf(DiagnosticStream(), "%s %d , open file : %s \n", SourceFileName(), __LINE__,
            path ? path : "(null)");
  }
  if (fromDescriptor) {
    if (db->fd < 0) return FailOpen(db, EBADF);
  } else {
    if (path == nullptr) return FailOpen(db, EINVAL);
    // Without blocking: a FIFO would otherwise hold the caller until a writer
    // came. Only a regular file can be a database.
    db->fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (db->fd < 0) return FailOpen(db, errno);
  }
  struct stat st;
  if (fstat(db->fd, &st) != 0) return FailOpen(db, errno);
  if (!S_ISREG(st.st_mode)) return FailOpen(db, EINVAL);

  const off_t size = lseek(db->fd, 0, SEEK_END);
  if (size < 0) return FailOpen(db, errno);
  if (size < kZDMinFileSize) return FailOpen(db, EINVAL);
  if (lseek(db->fd, 0, SEEK_SET) != 0) return FailOpen(db, errno);

  // The whole file is mapped, digest included, so ZDGetChecksum can be read.
  void* mapping = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, db->fd, 0);
  if (mapping == MAP_FAILED) return FailOpen(db, errno);
  db->mapping = static_cast<const uint8_t*>(mapping);
  db->length = size - kZDDigestSize;
  db->checksum = db->mapping + db->length;

  if (db->length < kZDFixedHeaderSize) return FailOpen(db, EINVAL);
  if (memcmp(db->mapping, kZDMagic, kZDMagicSize) != 0) return FailOpen(db, EINVAL);
  db->tableType = db->mapping[3];
  db->version = db->mapping[4];
  db->precision = db->mapping[5];
  db->fieldCount = db->mapping[6];

  // The coordinate scale 1 << (precision - 1) must be a positive int32.
  if (db->precision < kZDMinPrecision || db->precision > kZDMaxPrecision) {
    return FailOpen(db, EINVAL);
  }

  uint32_t position = kZDFixedHeaderSize;
  if (db->fieldCount > 0) {
    db->fieldNames = static_cast<char**>(calloc(db->fieldCount, sizeof(char*)));
    if (db->fieldNames == nullptr) return FailOpen(db, ENOMEM);
    for (uint32_t i = 0; i < db->fieldCount; ++i) {
      db->fieldNames[i] = ZDParseString(db, &position);  // null is kept
    }
  }
  db->notice = ZDParseString(db, &position);
  if (db->notice == nullptr) return FailOpen(db, EINVAL);

  uint32_t indexSize, metadataSize, dataSize;
  if (!ReadUnsigned(db, &position, &indexSize) || !ReadUnsigned(db, &position, &metadataSize) ||
      !ReadUnsigned(db, &position, &dataSize)) {
    return FailOpen(db, EINVAL);
  }
  db->bboxOffset = position;
  db->metadataOffset = position + indexSize;
  db->dataOffset = position + indexSize + metadataSize;

  // The regions must fill the data exactly. The sum is taken without
  // wrapping: sizes that only add up modulo 2^32 would put the regions out
  // of order.
  const uint64_t end = static_cast<uint64_t>(position) + indexSize + metadataSize + dataSize;
  if (end != static_cast<uint64_t>(db->length)) return FailOpen(db, EINVAL);
  return db;
}

}  // namespace

// ZDOpenDatabase and ZDOpenDatabaseFromDescriptor, which give the database
// its index, are the store's (zonedb_index_store.cpp).
ZDDatabase* ZDOpenDatabaseUnindexed(const char* path) { return OpenDatabase(path, -1, false); }

ZDDatabase* ZDOpenDatabaseUnindexedFromDescriptor(int fd, const char* path) {
  return OpenDatabase(path, fd, true);
}

void ZDCloseDatabase(ZDDatabase* db) {
  if (db == nullptr) return;
  if (db->fieldNames != nullptr) {
    for (uint32_t i = 0; i < db->fieldCount; ++i) free(db->fieldNames[i]);
    free(db->fieldNames);
  }
  free(db->notice);
  zd::ReleaseIndexes(db);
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
    switch (zd::TestPolygon(state, polygon, vertexCount, nullptr, &code)) {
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

// Folds the records of each zone into one (FoldRecordsByZone). A lone
// record keeps the zone the lookup noted for it; after a fold of several,
// the zone left is found from its offset.
void FoldByZone(ResultList* list) {
  if (list->count != 1) list->loneZone = kNoZone;
  list->count = zd::FoldRecordsByZone(list->records, list->count);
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
// The kept block lives in a thread_local of a trivial type, which any code
// may still reach while its thread ends. A second thread_local, set up on
// the thread's first kept block, frees the block when the thread ends, and
// from then on blocks released on that thread (from other thread_local or
// key destructors that run later) are freed at once.
//
// The freeing is a C++ thread_local destructor, not a thread-specific key:
// the runtime registers such a destructor with the loaded object that holds
// its code, and keeps that object mapped after dlclose until every thread
// that registered it has ended. A key's destructor would be called at the
// thread's end whether or not its code was still there, and a key made per
// load would never be deleted.
constexpr size_t kAnswerBlockBytes = 128;

struct KeptAnswerBlock {
  void* block;
  bool reaped;  // the thread's reaper is set up
  bool ended;   // the reaper ran: nothing more is kept
};
thread_local KeptAnswerBlock tKept;

struct KeptAnswerBlockReaper {
  ~KeptAnswerBlockReaper() {
    KeptAnswerBlock& kept = tKept;
    free(kept.block);
    kept.block = nullptr;
    kept.ended = true;
  }
  // Used once per thread: the first use registers the destructor.
  bool SetUp() { return true; }
};
thread_local KeptAnswerBlockReaper tReaper;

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
  if (kept.block == nullptr && !kept.ended) {
    if (!kept.reaped) kept.reaped = tReaper.SetUp();
    kept.block = block;
    return;
  }
  free(block);
}

// The array for a lone record, the answer of most lookups, in the same
// layout: without the loops and the text table of the general case, whose
// varying trip counts cost more than the copy itself. Null when its text
// cannot be read or memory runs out; the general case then decides. The
// text's place comes from the index's zone table when the lookup knows the
// zone's number.
ZDResult* MakeLoneResult(const ZDDatabase* db, const ZDIndex* index, const ZDResult& record,
                         uint32_t zone) {
  uint64_t textStart;
  uint32_t textLength;
  if (zone != kNoZone) {
    if (!zd::IndexZoneText(index, db, zone, &textStart, &textLength)) return nullptr;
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

ZDResult* MakeResults(const ZDDatabase* db, const ZDIndex* index, const ResultList& list) {
  const size_t count = list.count;
  if (count == 0) {  // no zone holds the point: the terminator alone
    ZDResult* out = static_cast<ZDResult*>(NewAnswerBlock());
    if (out == nullptr) return nullptr;
    out[0] = ZDResult{ZDLookupResult::End, kValuesInAnswerBlock, 0, nullptr, nullptr};
    return out;
  }
  if (count == 1 && db->fieldCount != 0) {
    ZDResult* lone = MakeLoneResult(db, index, list.records[0], list.loneZone);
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

// Places the point in units: (latF, lonF), which the boxes and the grid's
// cells are compared with, and the test point p of the polygon test, 3
// longitude units west of lonF. A point on a ring's west or south edge lies
// outside it (the edge belongs to the neighbour), so two places need the
// test point moved for the rings that reach them to answer:
// - the -180 meridian is the +180 one. For -s <= lonF <= -s + 3 (s the
//   scale, 2^(precision-1) units) the test point would lie on or west of
//   -s, where no ring holds it; the point is taken on the +180 side
//   instead, lonF + 2s there: p.lon = lonF + 2s - 3 (from s - 3 to s), and
//   lonF becomes s, where the boxes of rings reaching +180 end. So lonF = -s
//   answers exactly as lonF = s. (lonF < s keeps +180 itself out of this at
//   the coarsest precisions, whose grid is narrower than the shift.)
// - the south pole: at latF = -s every vertex of a ring reaching it lies on
//   or north of the test point, which then lies on the ring's south edge
//   and outside. The test point is taken 1 unit north, p.lat = -s + 1; the
//   boxes are still compared with latF. The north pole needs nothing: a
//   point on a ring's north edge is inside it.
// Points beyond the poles or +-180 are left as they are.
void PlacePoint(LookupState* state, float latitude, float longitude) {
  const uint8_t precision = state->db->precision;
  const float scale = Scale(precision);
  const int32_t s = int32_t{1} << (precision - 1);  // precision 1..31: at most 2^30
  state->latF = LatitudeToUnits(latitude, scale);
  state->lonF = LongitudeToUnits(longitude, scale);
  state->p = Vertex{state->latF, WrapAdd(state->lonF, -3)};
  if (state->lonF >= -s && state->lonF <= -s + 3 && state->lonF < s) {
    state->p.lon = (state->lonF + s) + s - 3;  // lonF + 2s - 3, without overflow
    state->lonF = s;
  }
  if (state->latF == -s) state->p.lat = -s + 1;
}

ZDResult* Lookup(const ZDDatabase* db, float latitude, float longitude, float* safezone,
                 bool useGrid, ZDLookupWork* work) {
  ResultList list;
  LookupState state;
  state.db = db;
  PlacePoint(&state, latitude, longitude);
  state.wantDistance = safezone != nullptr;
  state.pointIsSmall = ((static_cast<uint32_t>(state.p.lat) + (1u << 23)) |
                        (static_cast<uint32_t>(state.p.lon) + (1u << 23))) < (1u << 24);
  state.best = UINT64_MAX;
  state.polygons = 0;
  state.vertices = 0;

  bool answered = false;
  const ZDIndex* index = useGrid ? zd::CurrentIndex(db) : nullptr;
  if (index != nullptr) {
    answered = zd::IndexLookup(&state, index, &list);
    if (!answered) {  // start again without it
      list.Clear();
      state.best = UINT64_MAX;
    }
  }
  if (!answered && db->bboxOffset < db->metadataOffset) {
    ScanIndexRange(&state, db->bboxOffset, db->metadataOffset, 0, 0, &list);
  }
  if (work != nullptr) *work = ZDLookupWork{state.polygons, state.vertices, !answered};
  FoldByZone(&list);
  ZDResult* results = MakeResults(db, index, list);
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
  return Lookup(db, latitude, longitude, safezone, true, nullptr);
}

ZDResult* ZDLookupByScan(const ZDDatabase* db, float latitude, float longitude, float* safezone) {
  return Lookup(db, latitude, longitude, safezone, false, nullptr);
}

ZDResult* ZDLookupCounted(const ZDDatabase* db, float latitude, float longitude, float* safezone,
                          bool useIndex, ZDLookupWork* work) {
  return Lookup(db, latitude, longitude, safezone, useIndex, work);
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
