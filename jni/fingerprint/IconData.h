// The icon decoder's byte buffer with a read position. Inputs, the blocks cut
// out of them and the decoded results are all Data records; each is made by
// one of the new/copy functions below and released with discardData.
#pragma once

#include <cstdint>

namespace android {

// status after a failed read; every later read on the record fails too.
constexpr uint8_t kDataReadFailed = 255;

struct Data {
  uint8_t* data;    // the bytes; may be null when length is 0
  uint64_t length;  // bytes at data
  uint64_t offset;  // read position, never past length
  uint8_t status;   // 0 while every read has succeeded
  bool owned;       // data was allocated by the record and goes with it
};

// Views bytes that stay with the caller; discarding the record leaves them
// alone and no function here writes through the view.
Data* newDataView(const uint8_t* bytes, uint64_t length);

// Owns `length` zero-filled bytes. Null when the memory cannot be had.
Data* newDataZeroed(uint64_t length);

// Reads n bytes from `from` into a new owned record. Null when the read fails
// (`from`'s status is then kDataReadFailed) or the memory cannot be had.
Data* copyDataFrom(Data* from, uint64_t n);

// Releases the bytes when the record owns them, then the record. Null is fine.
void discardData(Data* d);

// Copies the n bytes at the read position to `out` (which may be null to
// skip them) and advances. Fails when an earlier read failed or fewer than n
// bytes remain; the record's status is then kDataReadFailed.
bool readData(Data* d, void* out, uint64_t n);
bool readU8(Data* d, uint8_t* out);
bool readU16LE(Data* d, uint16_t* out);

}  // namespace android
