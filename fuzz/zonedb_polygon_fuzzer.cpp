// The polygon test's fast walk against its walk vertex by vertex. The fast
// walk reads runs of four one-byte vertex steps from one load, counts a run
// that keeps to one side of the point on its sums and measures its edges
// only where its box may be nearer than the best distance; the reference
// decodes and walks every vertex on its own. The index fuzzer and the
// database fuzzer both call the same polygon test on either side of their
// comparisons, so only a comparison like this one sees a fault inside it.
//
// The input is a header of kHeaderSize bytes (shorter inputs are padded with
// zeros) and then a ring, written as operations that each append vertex
// steps in the stored form: signed numbers, seven bits a byte, the sign in
// bit 0. See Header and AppendOperation for the layout.
//
// Checked on every run, for the ring without chain records and, where the
// stored ring decodes whole, with the records the index builder makes for it
// (checked to be the builder's with ChainRecordsMatch), for the answer alone
// and measuring from the input's best distance so far: both walks give the
// same outcome, the same code, the same best distance bit for bit and the
// same work counts. The data is an exact heap block, so that a read past
// its end is the address sanitizer's to report.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index_build.h"
#include "timezone/zonedb_polygon.h"
#include "timezone/zonedb_polygon_testing.h"
#include "timezone/zonedb_reader.h"

namespace {

using zd::Chain;
using zd::LookupState;
using zd::PolygonOutcome;
using zd::Vertex;

// The header's bytes:
//   0      flags: bit 0 the point at the middle of the edge from the chosen
//          vertex rather than on the vertex, bit 1 the point taken whole from
//          bytes 24 to 31, bits 4-5 the data's tail (kTail*), bits 6-7 the
//          vertex count (kCount*)
//   1      the tail's length
//   2      where the first vertex lies (kStarts), jittered by bytes 16 to 19
//   3      the point's offsets from the chosen vertex: latitude in the low
//          nibble, longitude in the high one (kOffsets; 15: bytes 6 to 9)
//   4-5    the chosen vertex (modulo the vertices stored)
//   6-9    two raw 16-bit offsets
//   10     the best distance so far (kBest* below), 11-14 its raw bits,
//          15 a shift of them
//   16-23  the start's jitter (two 16-bit numbers) or, for the raw start,
//          two 32-bit coordinates
//   24-31  a point of two raw 32-bit coordinates
//   32     the count's parameter
constexpr size_t kHeaderSize = 33;

enum Tail { kTailNone, kTailZeros, kTailContinuations, kTailCut };
enum Count { kCountStored, kCountFewer, kCountMore, kCountRaw };

// Where rings start: near 0, near 2^23 (where the distance bounds give up),
// near 2^30 (where runs are no longer taken on their sums), near the ends
// of the 32-bit range (where coordinates wrap round); the last entry takes
// the start whole from the header.
constexpr int64_t kStarts[] = {0,
                               (int64_t{1} << 23) - 300,
                               -(int64_t{1} << 23) - 100,
                               (int64_t{1} << 30) - 300,
                               -(int64_t{1} << 30) - 100,
                               int64_t{INT32_MAX} - 200,
                               int64_t{INT32_MIN} + 50,
                               0};
constexpr size_t kRawStart = sizeof(kStarts) / sizeof(kStarts[0]) - 1;

// Offsets of the point from a vertex: on it, beside it, and a run's reach
// of one-byte steps away (63 units a step), where "keeps to one side" turns.
constexpr int32_t kOffsets[15] = {0,   1,   -1,   2,   -2,   63,  -63, 64,
                                  -64, 126, -127, 189, -190, 252, -253};

uint16_t U16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
int16_t I16(const uint8_t* b) { return static_cast<int16_t>(U16(b)); }
uint32_t U32(const uint8_t* b) { return uint32_t{U16(b)} | (uint32_t{U16(b + 2)} << 16); }
int32_t I32(const uint8_t* b) { return static_cast<int32_t>(U32(b)); }
int32_t Wrap(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// The stored form of a signed step: the magnitude shifted up, the sign in
// bit 0, seven bits a byte, lowest first.
void PutSigned(std::vector<uint8_t>* bytes, int64_t value) {
  uint64_t raw =
      value < 0 ? (static_cast<uint64_t>(-value) << 1) | 1 : static_cast<uint64_t>(value) << 1;
  do {
    const uint8_t low = raw & 0x7F;
    raw >>= 7;
    bytes->push_back(raw != 0 ? (low | 0x80) : low);
  } while (raw != 0);
}

// Appends the vertex steps of the operation at *in (up to `end`) and moves
// *in past it. The operation's first byte picks what it writes (its low
// three bits) and how (the others):
//   0, 1  four vertices of one-byte steps, the next 8 bytes (bit 7 cleared)
//   2     the same, the latitude steps (bit 3 clear) or the longitude steps
//         (bit 3 set) all of the sign of bit 4: a run that keeps to one side
//         of a point beyond it
//   3     a vertex of one-byte steps, the next 2 bytes
//   4     a vertex of steps of up to two bytes: two 16-bit numbers, / 4
//   5     a vertex of any steps: two 32-bit numbers, wrapping round
//   6     1 to 8 repeated vertices (bits 3-5), stored as 0 (bit 6 clear) or
//         as the other zero, 1
//   7     up to 15 raw bytes (bits 3-6), whatever they decode to
void AppendOperation(const uint8_t** in, const uint8_t* end, std::vector<uint8_t>* ring) {
  const uint8_t op = *(*in)++;
  // Bytes past the input's end read as zeros.
  uint8_t args[16] = {};
  const auto take = [&](size_t n) {
    const size_t have = static_cast<size_t>(end - *in);
    const size_t got = n < have ? n : have;
    memcpy(args, *in, got);
    *in += got;
  };
  switch (op & 7) {
    case 0:
    case 1:
      take(8);
      for (size_t k = 0; k < 8; ++k) ring->push_back(args[k] & 0x7F);
      break;
    case 2: {
      take(8);
      const size_t axis = (op >> 3) & 1;
      const uint8_t sign = (op >> 4) & 1;
      for (size_t k = 0; k < 8; ++k) {
        ring->push_back(k % 2 == axis ? static_cast<uint8_t>((args[k] & 0x7E) | sign)
                                      : static_cast<uint8_t>(args[k] & 0x7F));
      }
      break;
    }
    case 3:
      take(2);
      ring->push_back(args[0] & 0x7F);
      ring->push_back(args[1] & 0x7F);
      break;
    case 4:
      take(4);
      PutSigned(ring, I16(args) / 4);
      PutSigned(ring, I16(args + 2) / 4);
      break;
    case 5:
      take(8);
      PutSigned(ring, I32(args));
      PutSigned(ring, I32(args + 4));
      break;
    case 6: {
      const uint8_t zero = (op >> 6) & 1;
      for (uint32_t k = 0; k <= ((op >> 3) & 7u); ++k) {
        ring->push_back(zero);
        ring->push_back(zero);
      }
      break;
    }
    case 7: {
      const size_t n = (op >> 3) & 15u;
      take(n);
      ring->insert(ring->end(), args, args + n);
      break;
    }
  }
}

// The vertices stored from 0 on, as the reader decodes them, until a number
// does not decode.
std::vector<Vertex> DecodeVertices(const ZDDatabase& db) {
  std::vector<Vertex> vertices;
  uint32_t at = 0;
  int32_t lat = 0, lon = 0, stepLat, stepLon;
  while (zd::ReadSigned(&db, &at, &stepLat) && zd::ReadSigned(&db, &at, &stepLon)) {
    lat = zd::WrapAdd(lat, stepLat);
    lon = zd::WrapAdd(lon, stepLon);
    vertices.push_back(Vertex{lat, lon});
  }
  return vertices;
}

// The builder's chain records of the first `count` vertices, stored from 0:
// chain j's first step, its base (the vertex before it; chain 0: its first
// vertex) and its box less the base, or no box where a side lies beyond 16
// bits; the last record holds the last vertex and the position after it.
Chain PackChain(uint32_t position, Vertex base, Vertex min, Vertex max) {
  const int64_t sides[4] = {int64_t{min.lat} - base.lat, int64_t{min.lon} - base.lon,
                            int64_t{max.lat} - base.lat, int64_t{max.lon} - base.lon};
  for (const int64_t side : sides) {
    if (side <= zd::kUnboundedChain || side > INT16_MAX) {
      return Chain{position, base.lat, base.lon, zd::kUnboundedChain, 0, 0, 0};
    }
  }
  return Chain{position,
               base.lat,
               base.lon,
               static_cast<int16_t>(sides[0]),
               static_cast<int16_t>(sides[1]),
               static_cast<int16_t>(sides[2]),
               static_cast<int16_t>(sides[3])};
}

std::vector<Chain> ChainsOf(const ZDDatabase& db, const std::vector<Vertex>& vertices,
                            uint32_t count) {
  std::vector<uint32_t> positions;
  uint32_t at = 0;
  for (uint32_t i = 0; i <= count; ++i) {
    positions.push_back(at);
    int32_t step;
    if (i < count && !(zd::ReadSigned(&db, &at, &step) && zd::ReadSigned(&db, &at, &step))) {
      zelk::fuzz::fail("a stored vertex did not decode again");
    }
  }
  std::vector<Chain> chains;
  for (uint32_t begin = 0; begin < count; begin += zd::kChainVertices) {
    const Vertex base = begin == 0 ? vertices[0] : vertices[begin - 1];
    Vertex min = base, max = base;
    for (uint32_t i = begin; i < count && i < begin + zd::kChainVertices; ++i) {
      min = Vertex{std::min(min.lat, vertices[i].lat), std::min(min.lon, vertices[i].lon)};
      max = Vertex{std::max(max.lat, vertices[i].lat), std::max(max.lon, vertices[i].lon)};
    }
    chains.push_back(PackChain(positions[begin], base, min, max));
  }
  const Vertex last = count > 0 ? vertices[count - 1] : Vertex{0, 0};
  chains.push_back(PackChain(positions[count], last, last, last));
  return chains;
}

using Outcome = zd::PolygonTestRun;
using zd::RunPolygonTest;

void Compare(const ZDDatabase& db, uint32_t count, const Chain* chains, Vertex p, bool wantDistance,
             uint64_t best) {
  const Outcome fast = RunPolygonTest(zd::TestPolygon, db, count, chains, p, wantDistance, best);
  const Outcome plain =
      RunPolygonTest(zd::TestPolygonVertexByVertex, db, count, chains, p, wantDistance, best);
  if (fast == plain) return;
  fprintf(stderr,
          "%u vertices%s, point %d, %d, %s from best %llu:\n"
          "  fast walk:         outcome %d code %d best %llu polygons %llu vertices %llu\n"
          "  vertex by vertex:  outcome %d code %d best %llu polygons %llu vertices %llu\n",
          count, chains != nullptr ? " with chains" : "", p.lat, p.lon,
          wantDistance ? "measuring" : "for the answer", static_cast<unsigned long long>(best),
          static_cast<int>(fast.outcome), static_cast<int>(fast.code),
          static_cast<unsigned long long>(fast.best),
          static_cast<unsigned long long>(fast.polygons),
          static_cast<unsigned long long>(fast.vertices), static_cast<int>(plain.outcome),
          static_cast<int>(plain.code), static_cast<unsigned long long>(plain.best),
          static_cast<unsigned long long>(plain.polygons),
          static_cast<unsigned long long>(plain.vertices));
  zelk::fuzz::fail("the fast walk and the walk vertex by vertex differ");
}

uint64_t PickBest(const uint8_t* h) {
  const uint64_t raw = U32(h + 11);
  switch (h[10] % 8) {
    case 0:
      return UINT64_MAX;
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
      return 3;
    case 4:
      return 40 * 40;
    case 5:
      return raw;
    default:
      return raw << (h[15] % 33);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t h[kHeaderSize] = {};
  memcpy(h, data, size < kHeaderSize ? size : kHeaderSize);
  const uint8_t* in = data + (size < kHeaderSize ? size : kHeaderSize);
  const uint8_t* const end = data + size;

  // The first vertex, stored as its step from 0, 0; then the operations.
  std::vector<uint8_t> bytes;
  const size_t start = h[2] % (kRawStart + 1);
  if (start == kRawStart) {
    PutSigned(&bytes, I32(h + 16));
    PutSigned(&bytes, I32(h + 20));
  } else {
    PutSigned(&bytes, Wrap(kStarts[start] + I16(h + 16)));
    PutSigned(&bytes, Wrap(kStarts[start] + I16(h + 18)));
  }
  while (in < end) AppendOperation(&in, end, &bytes);

  // What the ring holds, decoded from the bytes as written: before the
  // tail, which may continue it.
  ZDDatabase whole{};
  whole.mapping = bytes.data();
  whole.length = static_cast<int64_t>(bytes.size());
  const std::vector<Vertex> stored = DecodeVertices(whole);
  const uint32_t storedCount = static_cast<uint32_t>(stored.size());

  const uint8_t tailLength = h[1];
  switch ((h[0] >> 4) & 3) {
    case kTailNone:
      break;
    case kTailZeros:
      bytes.resize(bytes.size() + tailLength, 0x00);
      break;
    case kTailContinuations:
      bytes.resize(bytes.size() + tailLength, 0x80);
      break;
    case kTailCut:
      bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), tailLength % 16 + 1));
      break;
  }

  const uint8_t countParameter = h[32];
  uint32_t count = storedCount;
  switch ((h[0] >> 6) & 3) {
    case kCountStored:
      break;
    case kCountFewer:
      count -= std::min<uint32_t>(count, countParameter % 8 + 1);
      break;
    case kCountMore:
      count += countParameter % 8 + 1;
      break;
    case kCountRaw:
      count = countParameter;
      break;
  }

  // An exact heap block: a read one byte past the data is a finding.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
  if (!bytes.empty()) memcpy(exact.get(), bytes.data(), bytes.size());
  ZDDatabase db{};
  db.mapping = exact.get();
  db.length = static_cast<int64_t>(bytes.size());

  Vertex p;
  if (h[0] & 2) {
    p = Vertex{I32(h + 24), I32(h + 28)};
  } else {
    const auto offset = [&](uint32_t pick, const uint8_t* raw) {
      return pick < 15 ? kOffsets[pick] : int32_t{I16(raw)};
    };
    const int32_t dLat = offset(h[3] & 15u, h + 6);
    const int32_t dLon = offset(h[3] >> 4, h + 8);
    Vertex v{0, 0};
    if (storedCount > 0) {
      const uint32_t i = U16(h + 4) % storedCount;
      v = stored[i];
      if (h[0] & 1) {
        const Vertex next = stored[(i + 1) % storedCount];
        v = Vertex{Wrap((int64_t{v.lat} + next.lat) / 2), Wrap((int64_t{v.lon} + next.lon) / 2)};
      }
    }
    p = Vertex{zd::WrapAdd(v.lat, dLat), zd::WrapAdd(v.lon, dLon)};
  }
  const uint64_t best = PickBest(h);

  // Chain records exist only for rings that decode whole, as the builder
  // makes them; the records made here must be the builder's.
  std::vector<Chain> chains;
  if (count <= storedCount && DecodeVertices(db).size() >= count) {
    chains = ChainsOf(db, stored, count);
    ZELK_FUZZ_CHECK(zd::ChainRecordsMatch(&db, 0, count, chains.data()));
  }

  if (getenv("ZELK_FUZZ_PRINT") != nullptr) {
    const Outcome o =
        RunPolygonTest(zd::TestPolygonVertexByVertex, db, count, nullptr, p, true, best);
    fprintf(stderr,
            "%u of %u vertices in %zu bytes%s, point %d, %d, from best %llu: outcome %d code %d "
            "best %llu\n",
            count, storedCount, bytes.size(), chains.empty() ? "" : " (chains)", p.lat, p.lon,
            static_cast<unsigned long long>(best), static_cast<int>(o.outcome),
            static_cast<int>(o.code), static_cast<unsigned long long>(o.best));
  }

  for (const bool wantDistance : {false, true}) {
    const uint64_t from = wantDistance ? best : UINT64_MAX;
    Compare(db, count, nullptr, p, wantDistance, from);
    if (!chains.empty()) Compare(db, count, chains.data(), p, wantDistance, from);
  }
  return 0;
}
