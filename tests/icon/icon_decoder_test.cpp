// The container decoder without the caller check: the byte transform, the
// version-1 payload decoding and every outcome of the container checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "IconDecoder.h"
#include "IconTransform.h"
#include "icon_cases.h"

using namespace android;
using icontest::LogLines;

namespace {

TEST(IconTransformTest, InverseUndoesTheTransformForEveryByte) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int b = 0; b < 256; ++b) {
    uint8_t byte = static_cast<uint8_t>(b);
    EXPECT_EQ(iconTransform(iconTransformInverse(byte)), byte) << b;
    EXPECT_EQ(iconTransformInverse(iconTransform(byte)), byte) << b;
  }
}

// Worked out independently from the round function's definition with the
// format's K and M. Existing icon files depend on these values.
TEST(IconTransformTest, RoundFunctionAndTransformMatchTheFormat) {
  // The round function repeats values, such as 6 for inputs 1, 5 and 7, so it cannot be inverted
  // by itself; only the whole transform can.
  const uint8_t round[16] = {7, 6, 10, 13, 12, 6, 15, 6, 0, 11, 12, 3, 0, 4, 9, 8};
  for (uint8_t v = 0; v < 16; ++v) EXPECT_EQ(iconRound(v), round[v]) << int(v);
  const std::pair<uint8_t, uint8_t> pairs[] = {{0x00, 0x67}, {0x13, 0x3C}, {0x14, 0x0D},
                                               {0x89, 0x43}, {0xA5, 0x5C}, {0xFF, 0x97}};
  // The cast prints the failing input as a number rather than as a character.
  for (auto [in, out] : pairs) EXPECT_EQ(iconTransform(in), out) << int(in);
}

// `length` counts from the start of `data`, not from the read position: offset 2 and length 4 give
// two bytes.
std::vector<uint8_t> bytesOf(const Data* d) {
  return std::vector<uint8_t>(d->data + d->offset, d->data + d->length);
}

TEST(IconDecodeV1Test, ReadsThePayloadBackToFrontFromItsReadPosition) {
  // The first two bytes are behind the read position and must not be used.
  const std::vector<uint8_t> bytes = {0xEE, 0xEE, iconTransformInverse(0x22),
                                      iconTransformInverse(0x11)};
  Data* payload = newDataView(bytes.data(), bytes.size());
  payload->offset = 2;
  // Reading from the end gives 0x11, then 0x22, and stops at offset 2. The other two of the 4
  // image bytes stay zero.
  Data* image = decode_V1(payload, 4);
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->owned);
  EXPECT_EQ(image->offset, 0u);
  EXPECT_EQ(bytesOf(image), (std::vector<uint8_t>{0x11, 0x22, 0, 0}));
  // The payload's read position is left where it was.
  EXPECT_EQ(payload->offset, 2u);
  discardData(image);
  discardData(payload);
}

TEST(IconDecodeV1Test, NeverWritesPastTheImage) {
  const std::vector<uint8_t> bytes = {iconTransformInverse(3), iconTransformInverse(2),
                                      iconTransformInverse(1)};
  Data* payload = newDataView(bytes.data(), bytes.size());
  // Going backwards yields 1, then 2, and the image is full, so the 3 stored first is dropped. The
  // container decoder refuses such lengths instead, as PayloadLongerThanImage expects.
  Data* image = decode_V1(payload, 2);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(bytesOf(image), (std::vector<uint8_t>{1, 2}));
  discardData(image);
  // A zero-length image is still a record, which keeps null free to mean refusal.
  Data* none = decode_V1(payload, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->length, 0u);
  discardData(none);
  discardData(payload);
}

class IconContainerTest : public ::testing::TestWithParam<icontest::IconCase> {};

TEST_P(IconContainerTest, AnswerAndLogLines) {
  const icontest::IconCase& c = GetParam();
  const std::vector<uint8_t> original = c.input;
  LogLines log;
  // Captures `log` by reference, so lines arrive in call order and can be compared with the
  // expected list.
  IconLog sink = [&log](int priority, const char* message) { log.emplace_back(priority, message); };

  Data* input = newDataView(c.input.data(), c.input.size());
  Data* image = decodeContainer(input, sink);
  // Tests whether an image is expected, not whether it has bytes: NoPayloadNoImage takes this
  // branch with an empty one.
  if (c.image) {
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->owned);
    EXPECT_EQ(bytesOf(image), *c.image);
  } else {
    EXPECT_EQ(image, nullptr);
  }
  EXPECT_EQ(log, c.log);
  EXPECT_EQ(input->status, c.inputFailed ? kDataReadFailed : 0);
  // The record is a view onto `c.input`, so decoding in place would change the case itself.
  EXPECT_EQ(c.input, original);
  // `image` is null for refused cases, so discardData has to accept null.
  discardData(image);
  discardData(input);
}

INSTANTIATE_TEST_SUITE_P(Cases, IconContainerTest, ::testing::ValuesIn(icontest::iconCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IconContainerLogTest, AnEmptyLogFunctionIsAllowed) {
  // A header size of 0 takes the failing path that logs in the H0 case, so the empty function is
  // really put to use.
  const std::vector<uint8_t> bytes = {0x13, 0x14, 0x00};
  Data* input = newDataView(bytes.data(), bytes.size());
  EXPECT_EQ(decodeContainer(input, IconLog()), nullptr);
  discardData(input);
}

}  // namespace
