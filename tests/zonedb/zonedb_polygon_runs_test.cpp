// The polygon test's runs of one-byte steps (taken four vertices at once,
// and stepped over on their sums where they keep to one side of the point)
// held against the same walk vertex by vertex: outcome, code, nearest
// distance and work counts, on rings made to be awkward for the runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

struct Ring {
  std::string name;
  std::vector<Vertex> vertices;
};

// The ring's vertices as steps from the one before (the first from 0, 0),
// then `tail` bytes of padding, or none: the data ends with the ring.
std::vector<uint8_t> Encode(const std::vector<Vertex>& vertices, size_t tail) {
  std::vector<uint8_t> bytes;
  int64_t lat = 0, lon = 0;
  for (const Vertex& v : vertices) {
    // Steps wrap round as the reader adds them.
    PutSigned(&bytes,
              static_cast<int32_t>(static_cast<uint32_t>(v.lat) - static_cast<uint32_t>(lat)));
    PutSigned(&bytes,
              static_cast<int32_t>(static_cast<uint32_t>(v.lon) - static_cast<uint32_t>(lon)));
    lat = v.lat;
    lon = v.lon;
  }
  bytes.resize(bytes.size() + tail, 0x01);
  return bytes;
}

// The chain records the builder makes for the ring stored at 0: chain j's
// first step, its base (the vertex before it; chain 0: its first vertex)
// and its box less the base; the last record holds the last vertex.
std::vector<Chain> ChainsOf(const std::vector<Vertex>& vertices) {
  std::vector<uint32_t> positions;
  std::vector<uint8_t> one;
  uint32_t at = 0;
  int64_t lat = 0, lon = 0;
  for (const Vertex& v : vertices) {
    positions.push_back(at);
    one.clear();
    PutSigned(&one,
              static_cast<int32_t>(static_cast<uint32_t>(v.lat) - static_cast<uint32_t>(lat)));
    PutSigned(&one,
              static_cast<int32_t>(static_cast<uint32_t>(v.lon) - static_cast<uint32_t>(lon)));
    at += static_cast<uint32_t>(one.size());
    lat = v.lat;
    lon = v.lon;
  }
  const uint32_t count = static_cast<uint32_t>(vertices.size());
  std::vector<Chain> chains;
  auto pack = [](uint32_t position, Vertex base, int64_t minLat, int64_t minLon, int64_t maxLat,
                 int64_t maxLon) {
    const int64_t sides[4] = {minLat - base.lat, minLon - base.lon, maxLat - base.lat,
                              maxLon - base.lon};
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
  };
  for (uint32_t begin = 0; begin < count; begin += zd::kChainVertices) {
    const Vertex base = begin == 0 ? vertices[0] : vertices[begin - 1];
    int64_t minLat = base.lat, maxLat = base.lat, minLon = base.lon, maxLon = base.lon;
    for (uint32_t i = begin; i < count && i < begin + zd::kChainVertices; ++i) {
      minLat = std::min<int64_t>(minLat, vertices[i].lat);
      maxLat = std::max<int64_t>(maxLat, vertices[i].lat);
      minLon = std::min<int64_t>(minLon, vertices[i].lon);
      maxLon = std::max<int64_t>(maxLon, vertices[i].lon);
    }
    chains.push_back(pack(positions[begin], base, minLat, minLon, maxLat, maxLon));
  }
  const Vertex last = vertices.back();
  chains.push_back(pack(at, last, last.lat, last.lon, last.lat, last.lon));
  return chains;
}

// A corner of a path, in 64 bits: paths may run past the 32-bit range,
// where coordinates wrap round as the reader's sums do.
struct Corner {
  int64_t lat, lon;
};

Vertex Wrapped(Corner c) {
  return Vertex{static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(c.lat))),
                static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(c.lon)))};
}

// A closed path from `from` through `corners`, in steps of at most `step`
// units an axis: mostly one-byte steps, as outlines are stored.
std::vector<Vertex> Path(Corner from, const std::vector<Corner>& corners, int64_t step) {
  std::vector<Vertex> out{Wrapped(from)};
  Corner at = from;
  for (const Corner& to : corners) {
    while (at.lat != to.lat || at.lon != to.lon) {
      at.lat += std::max<int64_t>(-step, std::min<int64_t>(step, to.lat - at.lat));
      at.lon += std::max<int64_t>(-step, std::min<int64_t>(step, to.lon - at.lon));
      out.push_back(Wrapped(at));
    }
  }
  out.pop_back();  // the ring closes on its own
  return out;
}

using Outcome = zd::PolygonTestRun;
using zd::RunPolygonTest;

std::string Describe(const Outcome& o) {
  return "outcome " + std::to_string(static_cast<int>(o.outcome)) + " code " +
         std::to_string(static_cast<int>(o.code)) + " best " + std::to_string(o.best) +
         " polygons " + std::to_string(o.polygons) + " vertices " + std::to_string(o.vertices);
}

// Test points: every vertex and its eight neighbours, the points a run's
// reach away from each vertex (where "keeps to one side" turns), points on
// and beside the edges' midpoints, and a scatter over the ring's box and
// beyond it.
std::vector<Vertex> PointsAround(const std::vector<Vertex>& vertices, uint32_t scatter) {
  std::vector<Vertex> points;
  auto add = [&](int64_t lat, int64_t lon) {
    points.push_back(Vertex{static_cast<int32_t>(lat), static_cast<int32_t>(lon)});
  };
  int64_t minLat = INT64_MAX, maxLat = INT64_MIN, minLon = INT64_MAX, maxLon = INT64_MIN;
  for (size_t i = 0; i < vertices.size(); ++i) {
    const Vertex v = vertices[i], next = vertices[(i + 1) % vertices.size()];
    for (int dLat = -1; dLat <= 1; ++dLat)
      for (int dLon = -1; dLon <= 1; ++dLon) add(int64_t{v.lat} + dLat, int64_t{v.lon} + dLon);
    if (i % 3 == 0) {
      for (const int64_t reach : {63, 126, 189, 252, 253}) {
        for (const int64_t d : {reach - 1, reach, reach + 1}) {
          add(v.lat + d, v.lon);
          add(v.lat - d, v.lon);
          add(v.lat, v.lon + d);
          add(v.lat, v.lon - d);
        }
      }
    }
    const int64_t midLat = (int64_t{v.lat} + next.lat) / 2,
                  midLon = (int64_t{v.lon} + next.lon) / 2;
    for (int d = -1; d <= 1; ++d) add(midLat + d, midLon);
    minLat = std::min<int64_t>(minLat, v.lat);
    maxLat = std::max<int64_t>(maxLat, v.lat);
    minLon = std::min<int64_t>(minLon, v.lon);
    maxLon = std::max<int64_t>(maxLon, v.lon);
  }
  std::mt19937 random(12345);
  std::uniform_int_distribution<int64_t> lat(minLat - 400, maxLat + 400);
  std::uniform_int_distribution<int64_t> lon(minLon - 400, maxLon + 400);
  for (uint32_t i = 0; i < scatter; ++i) add(lat(random), lon(random));
  // Coordinates near the ends of the range wrap when cast; that is wanted.
  return points;
}

// The rings, each awkward for the runs in its own way.
std::vector<Ring> AwkwardRings() {
  std::vector<Ring> rings;
  // A square of one-byte steps, clockwise and counter-clockwise, around 0.
  const std::vector<Vertex> square =
      Path({-600, -600}, {{600, -600}, {600, 600}, {-600, 600}, {-600, -600}}, 40);
  rings.push_back({"square of one-byte steps", square});
  rings.push_back(
      {"the same square, the other way", std::vector<Vertex>(square.rbegin(), square.rend())});
  // Steps of the largest one-byte magnitude and of the smallest two-byte
  // one, so that runs start at every alignment.
  rings.push_back({"63 and 64 unit steps",
                   Path({0, 0}, {{0, 63 * 7}, {64 * 5, 64 * 5}, {63 * 6, -63 * 3}, {0, 0}}, 63)});
  std::vector<Vertex> mixed{{0, 0}};
  for (int i = 1; i < 60; ++i) {
    const Vertex last = mixed.back();
    const int32_t dLat = (i % 5 == 0) ? 64 : ((i % 2) ? 63 : -17);
    const int32_t dLon = (i % 7 == 0) ? -64 : 31;
    mixed.push_back({last.lat + dLat, last.lon + dLon});
  }
  rings.push_back({"one- and two-byte steps mixed", mixed});
  // Diagonal one-byte steps that jump two quadrants round points on and
  // beside them, so that crossings truncate to the point and next to it.
  rings.push_back(
      {"diagonals", Path({0, 0}, {{300, 300}, {0, 600}, {-300, 300}, {-37, 263}, {0, 0}}, 37)});
  rings.push_back(
      {"steep and flat diagonals",
       {{0, 0}, {61, 3}, {63, 62}, {5, 63}, {-62, 61}, {-63, 1}, {-3, -62}, {60, -63}}});
  // Long runs along one line: the point on the line, before and after it.
  rings.push_back({"a line and back", Path({0, 0}, {{0, 2000}, {1, 2000}, {1, 0}}, 50)});
  // A ring that repeats vertices and returns on itself.
  std::vector<Vertex> repeats;
  for (int i = 0; i < 40; ++i) repeats.push_back({(i / 4) * 10, (i % 4) * 10});
  for (int i = 39; i >= 0; --i) repeats.push_back({(i / 4) * 10 + 5, 50});
  rings.push_back({"repeated vertices", repeats});
  // Near 2^23, where distance bounds are given up, and near 2^30, where
  // runs are no longer taken on their sums.
  for (const int64_t corner :
       {(int64_t{1} << 23) - 300, (int64_t{1} << 30) - 300, -(int64_t{1} << 30) - 100}) {
    rings.push_back({"square near " + std::to_string(corner), Path({corner, corner},
                                                                   {{corner + 500, corner},
                                                                    {corner + 500, corner + 500},
                                                                    {corner, corner + 500},
                                                                    {corner, corner}},
                                                                   45)});
  }
  // Across the end of the 32-bit range: coordinates wrap round.
  const int64_t top = int64_t{std::numeric_limits<int32_t>::max()} - 200;
  rings.push_back(
      {"across the wrap",
       Path({top, top}, {{top + 400, top}, {top + 400, top + 400}, {top, top + 400}, {top, top}},
            50)});
  return rings;
}

// Compares the two walks for every point, without and with the distance,
// from several nearest distances so far (none, some, the point's own
// border), with and without chain records.
void Compare(const Ring& ring, const std::vector<uint8_t>& bytes, uint32_t count,
             const std::vector<Chain>* chains, uint32_t scatter) {
  ZDDatabase db{};
  db.mapping = bytes.data();
  db.length = static_cast<int64_t>(bytes.size());
  const uint64_t bests[] = {UINT64_MAX, 40 * 40, 3, 0};
  uint32_t differences = 0;
  for (const Vertex& p : PointsAround(ring.vertices, scatter)) {
    for (const bool wantDistance : {false, true}) {
      for (const uint64_t best : bests) {
        if (!wantDistance && best != UINT64_MAX) continue;
        const Chain* records = chains != nullptr ? chains->data() : nullptr;
        const Outcome runs =
            RunPolygonTest(zd::TestPolygon, db, count, records, p, wantDistance, best);
        const Outcome plain = RunPolygonTest(zd::TestPolygonVertexByVertex, db, count, records, p,
                                             wantDistance, best);
        const bool same = runs == plain;
        if (!same && ++differences <= 3) {
          ADD_FAILURE() << ring.name << (chains ? ", with chains" : "") << ": point " << p.lat
                        << ", " << p.lon << (wantDistance ? " measuring" : " for the answer")
                        << " from best " << best << ": runs give " << Describe(runs)
                        << ", vertex by vertex " << Describe(plain);
        }
      }
    }
  }
  EXPECT_EQ(differences, 0u) << ring.name;
}

TEST(ZoneDbPolygonRuns, SameAsVertexByVertexOnAwkwardRings) {
  for (const Ring& ring : AwkwardRings()) {
    const uint32_t count = static_cast<uint32_t>(ring.vertices.size());
    // With room after the ring, and with the data ending where it does.
    for (const size_t tail : {size_t{24}, size_t{0}}) {
      const std::vector<uint8_t> bytes = Encode(ring.vertices, tail);
      Compare(ring, bytes, count, nullptr, 400);
      const std::vector<Chain> chains = ChainsOf(ring.vertices);
      ZDDatabase db{};
      db.mapping = bytes.data();
      db.length = static_cast<int64_t>(bytes.size());
      ASSERT_TRUE(zd::ChainRecordsMatch(&db, 0, count, chains.data()))
          << ring.name << ": the test's chain records are not the builder's";
      Compare(ring, bytes, count, &chains, 400);
    }
  }
}

// A ring whose stored vertices end before its count: the read fails in the
// middle of a run or of a two-byte step, and what was measured up to there
// is kept alike.
TEST(ZoneDbPolygonRuns, SameAsVertexByVertexWhereTheDataEnds) {
  const Ring square{"square cut short",
                    Path({-200, -200}, {{200, -200}, {200, 200}, {-200, 200}, {-200, -200}}, 33)};
  const std::vector<uint8_t> whole = Encode(square.vertices, 0);
  const uint32_t count = static_cast<uint32_t>(square.vertices.size());
  for (size_t cut = 1; cut < whole.size(); cut += 3) {
    const std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
    Compare(square, bytes, count, nullptr, 20);
  }
}

}  // namespace
