// The reader's number decoding: the vertex reader that takes both steps of
// a vertex from word loads against two reads of ReadSigned.

#include "timezone/zonedb_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "timezone/zonedb.h"

namespace {

// A database record over `bytes`, enough for the number readers.
ZDDatabase Over(const std::vector<uint8_t>& bytes) {
  ZDDatabase db{};
  db.mapping = bytes.data();
  db.length = static_cast<int64_t>(bytes.size());
  return db;
}

// Reads a vertex at every position of `bytes` both ways; returns the first
// position where they differ (in success, values or bytes taken), or -1.
int FirstDifference(const std::vector<uint8_t>& bytes) {
  const ZDDatabase db = Over(bytes);
  for (uint32_t at = 0; at <= bytes.size(); ++at) {
    uint32_t fast = at, plain = at;
    int32_t fastLat = 0, fastLon = 0, plainLat = 0, plainLon = 0;
    const bool fastOk = zd::ReadVertexStep(&db, &fast, &fastLat, &fastLon);
    const bool plainOk =
        zd::ReadSigned(&db, &plain, &plainLat) && zd::ReadSigned(&db, &plain, &plainLon);
    if (fastOk != plainOk) return static_cast<int>(at);
    if (fastOk && (fast != plain || fastLat != plainLat || fastLon != plainLon)) {
      return static_cast<int>(at);
    }
  }
  return -1;
}

TEST(ZoneDbReader, VertexStepsReadAsTwoSignedNumbers) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  // Padded so that the word loads are taken at the start and the byte reads
  // near the end.
  auto padded = [](std::vector<uint8_t> head) {
    head.resize(head.size() + 24, 0x01);
    return head;
  };
  const std::vector<Case> cases = {
      {"one-byte steps, both signs", padded({0x00, 0x01, 0x7E, 0x7F})},
      {"two-byte steps", padded({0x80, 0x01, 0xFF, 0x7F, 0x81, 0x00})},
      {"a one-byte step before a two-byte one", padded({0x05, 0xC3, 0x12})},
      {"three and four bytes", padded({0x80, 0x80, 0x01, 0xFF, 0xFF, 0xFF, 0x7F})},
      // A fifth byte gives its low four bits only.
      {"five bytes, high bits of the last dropped", padded({0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x03})},
      {"five bytes, the sign bit's neighbour", padded({0x80, 0x80, 0x80, 0x80, 0x08, 0x02})},
      // No end within five bytes: not a number.
      {"six bytes", padded({0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x02})},
      {"second number of six bytes", padded({0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"continuation bytes to the end", std::vector<uint8_t>(20, 0x80)},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstDifference(c.bytes), -1) << c.name;
  }
  // Random bytes, with continuation bits from rare to frequent.
  std::mt19937 rng(11);
  for (int percent : {5, 20, 50, 80, 95}) {
    std::bernoulli_distribution goesOn(percent / 100.0);
    std::uniform_int_distribution<int> low(0, 127);
    for (int round = 0; round < 200; ++round) {
      std::vector<uint8_t> bytes(48);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(low(rng) | (goesOn(rng) ? 0x80 : 0));
      ASSERT_EQ(FirstDifference(bytes), -1) << percent << "% continuation bytes, round " << round;
    }
  }
}

TEST(ZoneDbReader, VertexStepValuesAreTheStoredOnes) {
  // 300 = 0b100101100: magnitude 150, sign bit clear; 301: -150.
  const std::vector<uint8_t> bytes = {0xAC, 0x02, 0xAD, 0x02, 0x03, 0x02, 0, 0, 0,
                                      0,    0,    0,    0,    0,    0,    0, 0, 0};
  const ZDDatabase db = Over(bytes);
  uint32_t position = 0;
  int32_t lat = 0, lon = 0;
  ASSERT_TRUE(zd::ReadVertexStep(&db, &position, &lat, &lon));
  EXPECT_EQ(lat, 150);
  EXPECT_EQ(lon, -150);
  EXPECT_EQ(position, 4u);
  ASSERT_TRUE(zd::ReadVertexStep(&db, &position, &lat, &lon));
  EXPECT_EQ(lat, -1);
  EXPECT_EQ(lon, 1);
  EXPECT_EQ(position, 6u);
}

}  // namespace
