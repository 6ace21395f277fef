// The SHA-1 module against the FIPS 180-4 examples and OpenSSL, and its
// status rules.

#include "timezone/sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Digest of `data` fed in pieces of at most `piece` bytes (0: one call).
std::string Digest(const std::vector<uint8_t>& data, size_t piece = 0) {
  SHA1State state{};
  EXPECT_EQ(SHA1Reset(&state), kSHA1Success);
  size_t offset = 0;
  do {
    const size_t count = piece == 0 ? data.size() : std::min(piece, data.size() - offset);
    EXPECT_EQ(SHA1Input(&state, data.data() + offset, static_cast<uint32_t>(count)), kSHA1Success);
    offset += count;
  } while (offset < data.size());
  uint8_t digest[kSHA1HashSize];
  EXPECT_EQ(SHA1Result(&state, digest), kSHA1Success);
  return zdtest::Hex(digest, sizeof(digest));
}

std::vector<uint8_t> Text(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(Sha1, FipsExamples) {
  EXPECT_EQ(Digest({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Digest(Text("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Digest(Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  const std::vector<uint8_t> million(1000000, 'a');
  EXPECT_EQ(Digest(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Digest(million, 1000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Lengths around the padding edges (55/56 decide one or two final blocks,
// 63/64/65 the block boundary), in one call and in uneven pieces.
TEST(Sha1, MatchesOpenSslAroundPaddingEdges) {
  std::mt19937 random(3174);
  std::vector<size_t> lengths;
  for (size_t blocks : {0, 1, 2, 15}) {
    for (size_t tail : {0, 1, 54, 55, 56, 57, 62, 63}) lengths.push_back(blocks * 64 + tail);
  }
  for (int i = 0; i < 20; ++i) lengths.push_back(random() % 5000);

  for (size_t length : lengths) {
    std::vector<uint8_t> data(length);
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
    uint8_t expected[SHA_DIGEST_LENGTH];
    SHA1(data.data(), data.size(), expected);
    const std::string want = zdtest::Hex(expected, sizeof(expected));
    EXPECT_EQ(Digest(data), want) << length;
    EXPECT_EQ(Digest(data, 1 + random() % 70), want) << length << " in pieces";
  }
}

TEST(Sha1, StatusRules) {
  const uint8_t byte = 'x';
  uint8_t digest[kSHA1HashSize];
  EXPECT_EQ(SHA1Reset(nullptr), kSHA1Null);
  EXPECT_EQ(SHA1Input(nullptr, &byte, 1), kSHA1Null);
  EXPECT_EQ(SHA1Result(nullptr, digest), kSHA1Null);

  SHA1State state{};
  SHA1Reset(&state);
  EXPECT_EQ(SHA1Input(&state, nullptr, 0), kSHA1Success);  // a count of 0 comes first
  EXPECT_EQ(SHA1Input(nullptr, nullptr, 0), kSHA1Success);
  EXPECT_EQ(SHA1Input(&state, nullptr, 1), kSHA1Null);
  EXPECT_EQ(SHA1Result(&state, nullptr), kSHA1Null);

  // Result twice writes the same digest; input afterwards corrupts the state.
  SHA1Input(&state, &byte, 1);
  uint8_t again[kSHA1HashSize];
  ASSERT_EQ(SHA1Result(&state, digest), kSHA1Success);
  ASSERT_EQ(SHA1Result(&state, again), kSHA1Success);
  EXPECT_EQ(zdtest::Hex(digest, 20), zdtest::Hex(again, 20));
  EXPECT_EQ(zdtest::Hex(digest, 20), Digest({'x'}));
  EXPECT_EQ(SHA1Input(&state, &byte, 1), kSHA1StateError);
  EXPECT_EQ(SHA1Result(&state, again), kSHA1StateError);
  EXPECT_EQ(SHA1Input(&state, &byte, 1), kSHA1StateError);

  // Reset makes the state usable again.
  EXPECT_EQ(SHA1Reset(&state), kSHA1Success);
  ASSERT_EQ(SHA1Result(&state, digest), kSHA1Success);
  EXPECT_EQ(zdtest::Hex(digest, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// A message past 2^64 - 1 bits: the input that overflows still returns 0,
// every later call reports it.
TEST(Sha1, LengthOverflowCorruptsTheState) {
  SHA1State state{};
  SHA1Reset(&state);
  state.lengthHigh = 0xFFFFFFFF;
  state.lengthLow = 0xFFFFFFF0;
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(SHA1Input(&state, bytes, 1), kSHA1Success);  // low word reaches ...F8
  EXPECT_EQ(SHA1Input(&state, bytes, 3), kSHA1Success);  // wraps both words
  EXPECT_EQ(state.corrupted, kSHA1TooLong);
  EXPECT_EQ(state.blockIndex, 2);  // stopped right after the byte that overflowed
  EXPECT_EQ(SHA1Input(&state, bytes, 1), kSHA1TooLong);
  uint8_t digest[kSHA1HashSize];
  EXPECT_EQ(SHA1Result(&state, digest), kSHA1TooLong);
}

// Whole blocks are compressed straight from the input; one that would carry
// the bit count past 2^64 goes byte by byte and stops where it overflows.
TEST(Sha1, LengthOverflowInsideWholeBlocksStopsAtTheByte) {
  SHA1State state{};
  SHA1Reset(&state);
  state.lengthHigh = 0xFFFFFFFF;
  state.lengthLow = 0xFFFFFF00;  // 32 bytes to go
  const std::vector<uint8_t> bytes(256, 7);
  EXPECT_EQ(SHA1Input(&state, bytes.data(), static_cast<uint32_t>(bytes.size())), kSHA1Success);
  EXPECT_EQ(state.corrupted, kSHA1TooLong);
  EXPECT_EQ(state.blockIndex, 32);
}

}  // namespace
