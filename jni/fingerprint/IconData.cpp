/*
 * Makes, reads and releases byte records that either view a caller's bytes or own a heap block.
 * The other readers go through readData, which moves the offset only on success. Nothing here
 * resets a failed status, so a caller can run several reads and test the last.
 */
#include "IconData.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace android {

Data* newDataView(const uint8_t* bytes, uint64_t length) {
  Data* d = new (std::nothrow) Data;
  if (d == nullptr) return nullptr;
  // Stored without const so that every record has one shape; views are
  // only ever read.
  *d = Data{const_cast<uint8_t*>(bytes), length, 0, 0, false};
  return d;
}

Data* newDataZeroed(uint64_t length) {
  if (length > SIZE_MAX) return nullptr;
  Data* d = new (std::nothrow) Data;
  if (d == nullptr) return nullptr;
  uint8_t* bytes = nullptr;
  // Zero length skips calloc, which may return null for it and look like a failure.
  if (length > 0) {
    bytes = static_cast<uint8_t*>(calloc(static_cast<size_t>(length), 1));
    if (bytes == nullptr) {
      delete d;
      return nullptr;
    }
  }
  *d = Data{bytes, length, 0, 0, true};
  return d;
}

Data* copyDataFrom(Data* from, uint64_t n) {
  if (from->status != 0 || n > from->length - from->offset) {
    from->status = kDataReadFailed;
    return nullptr;
  }
  // The range was checked first, so an oversized n allocates nothing and the read below cannot
  // fail. If allocation fails, `from` keeps its position and status.
  Data* d = newDataZeroed(n);
  if (d == nullptr) return nullptr;
  readData(from, d->data, n);
  return d;
}

void discardData(Data* d) {
  if (d == nullptr) return;
  if (d->owned && d->data != nullptr) free(d->data);
  delete d;
}

bool readData(Data* d, void* out, uint64_t n) {
  // Compared against what remains, so a huge n cannot wrap the sum around.
  if (d->status != 0 || n > d->length - d->offset) {
    d->status = kDataReadFailed;
    return false;
  }
  if (out != nullptr && n > 0) memcpy(out, d->data + d->offset, static_cast<size_t>(n));
  d->offset += n;
  return true;
}

bool readU8(Data* d, uint8_t* out) { return readData(d, out, 1); }

bool readU16LE(Data* d, uint16_t* out) {
  uint8_t bytes[2];
  // Bytes 0x34, 0x12 give 0x1234; on failure `out` is left unwritten.
  if (!readData(d, bytes, 2)) return false;
  *out = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  return true;
}

}  // namespace android
