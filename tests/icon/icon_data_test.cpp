// The decoder's byte record: bounded reads, the sticky failure status, copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "IconData.h"

using namespace android;

namespace {

TEST(IconDataTest, ReadsAreLittleEndianAndAFailedReadSticks) {
  const std::vector<uint8_t> bytes = {0x34, 0x12, 0x7F};
  // The view borrows the vector's bytes, so the vector has to outlive the record.
  Data* d = newDataView(bytes.data(), bytes.size());
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->owned);
  uint16_t word = 0;
  ASSERT_TRUE(readU16LE(d, &word));
  // The low byte comes first: 0x34 + (0x12 << 8) = 0x1234.
  EXPECT_EQ(word, 0x1234);
  EXPECT_EQ(d->offset, 2u);

  EXPECT_FALSE(readU16LE(d, &word));  // one byte left
  EXPECT_EQ(d->status, kDataReadFailed);
  // A failed read consumes nothing, so the offset still marks the last good position.
  EXPECT_EQ(d->offset, 2u);
  uint8_t byte = 0;
  EXPECT_FALSE(readU8(d, &byte));  // the byte is there, but the record failed
  discardData(d);
}

TEST(IconDataTest, AHugeReadFailsInsteadOfWrappingPastTheEnd) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4};
  Data* d = newDataView(bytes.data(), bytes.size());
  // A null destination skips bytes. Moving to offset 1 matters: 1 + UINT64_MAX wraps to 0, which a
  // bound check on the sum would accept.
  ASSERT_TRUE(readData(d, nullptr, 1));
  EXPECT_FALSE(readData(d, nullptr, UINT64_MAX));
  EXPECT_EQ(d->status, kDataReadFailed);
  EXPECT_EQ(d->offset, 1u);
  discardData(d);
}

TEST(IconDataTest, CopyTakesOwnedBytesFromTheReadPosition) {
  const std::vector<uint8_t> bytes = {9, 8, 7, 6};
  Data* from = newDataView(bytes.data(), bytes.size());
  readData(from, nullptr, 1);
  // Copying starts at offset 1, giving {8, 7}, and moves the source on by 2 to offset 3.
  Data* copy = copyDataFrom(from, 2);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->owned);
  EXPECT_EQ(copy->offset, 0u);
  EXPECT_EQ(std::vector<uint8_t>(copy->data, copy->data + copy->length),
            (std::vector<uint8_t>{8, 7}));
  EXPECT_EQ(from->offset, 3u);

  // Only one byte remains. Asking for two yields no partial copy and marks the source as failed.
  EXPECT_EQ(copyDataFrom(from, 2), nullptr);
  EXPECT_EQ(from->status, kDataReadFailed);
  discardData(copy);
  discardData(from);
}

TEST(IconDataTest, ZeroedRecordsAreZeroAndEmptyOnesAreUsable) {
  Data* d = newDataZeroed(3);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(d->data, d->data + 3), (std::vector<uint8_t>{0, 0, 0}));
  discardData(d);

  // A zero-length record is a real object, distinct from null, and reading zero bytes from it
  // succeeds.
  Data* empty = newDataZeroed(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(readData(empty, nullptr, 0));
  EXPECT_FALSE(readData(empty, nullptr, 1));
  discardData(empty);
}

}  // namespace
