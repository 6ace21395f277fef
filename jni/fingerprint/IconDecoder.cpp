#include "IconDecoder.h"

#include <cstdio>
#include <cstring>

#include "IconTransform.h"
#include "icon_format.h"

namespace android {

namespace {

void emit(const IconLog& log, int priority, const char* message) {
  if (log) log(priority, message);
}

Data* failed(const IconLog& log) {
  emit(log, kIconLogError, "decode failed!!!");
  return nullptr;
}

// Reads the header fields in their order. On failure logs which one could not
// be read, the caller logs the rest.
bool readHeader(Data* block, IconHeader* header, const IconLog& log) {
  if (!readU8(block, &header->version)) {
    emit(log, kIconLogError, "version read failed");
    return false;
  }
  bool lengthsRead = readU16LE(block, &header->dataLength);
  lengthsRead = readU16LE(block, &header->imageLength) && lengthsRead;
  if (!lengthsRead) {
    emit(log, kIconLogError, "data length read failed");
    return false;
  }
  return true;
}

}  // namespace

Data* decode_V1(const Data* payload, uint64_t imageLength) {
  uint64_t n = payload->length - payload->offset;
  Data* image = newDataZeroed(imageLength);
  if (image == nullptr || n == 0) return image;
  // Nothing is ever written past the image, whatever the payload's size.
  uint64_t count = n < imageLength ? n : imageLength;
  const uint8_t* last = payload->data + payload->offset + n - 1;
  for (uint64_t i = 0; i < count; ++i) {
    image->data[i] = iconTransform(*(last - i));
  }
  return image;
}

Data* decodeContainer(Data* input, const IconLog& log) {
  uint8_t marker[2];
  if (!readU8(input, &marker[0]) || !readU8(input, &marker[1])) {
    input->status = kDataReadFailed;
    emit(log, kIconLogError, "INVALID data!!!");
    return failed(log);
  }
  if (marker[0] != kIconMarker0 || marker[1] != kIconMarker1) {
    emit(log, kIconLogInfo, "Normal image");
    // The whole input, from its first byte.
    Data* image = newDataZeroed(input->length);
    if (image == nullptr) return failed(log);
    if (input->length > 0) memcpy(image->data, input->data, input->length);
    return image;
  }

  uint8_t headerLength = 0;
  Data* block = nullptr;
  if (readU8(input, &headerLength)) block = copyDataFrom(input, headerLength);
  if (block == nullptr) {
    if (input->status == 0) return failed(log);  // out of memory
    input->status = kDataReadFailed;
    emit(log, kIconLogError, "header data read failed!");
    return failed(log);
  }
  char line[96];
  snprintf(line, sizeof(line), "Data:%s, length:%zu, offset:%zu, status:%d", "invalid",
           static_cast<size_t>(headerLength), static_cast<size_t>(0), 0);
  emit(log, kIconLogDebug, line);

  IconHeader header{};
  bool headerRead = readHeader(block, &header, log);
  discardData(block);
  if (!headerRead) {
    emit(log, kIconLogWarn, "Decode header failed!!!");
    emit(log, kIconLogError, "header not found!");
    return failed(log);
  }
  if (header.version != kIconVersion1) {
    emit(log, kIconLogError, "Unsupported image version");
    return failed(log);
  }

  // The payload starts right after the whole header block.
  Data* payload = copyDataFrom(input, header.dataLength);
  // Null when too few bytes remain (the input status is then set) or no memory.
  if (payload == nullptr) return failed(log);
  // A payload longer than the image it claims to hold is an inconsistent
  // header: refused rather than cut to an image that may not be the icon.
  if (header.dataLength > header.imageLength) {
    discardData(payload);
    return failed(log);
  }
  Data* image = decode_V1(payload, header.imageLength);
  discardData(payload);
  if (image == nullptr) return failed(log);
  return image;
}

}  // namespace android
