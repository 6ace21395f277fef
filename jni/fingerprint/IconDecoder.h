// Icon container decoding without the caller check: recognises the marker,
// reads the header block and undoes the payload transform. The JNI-facing
// decode (IconDecoderJni.h) puts the caller check in front of it; tools and
// tests call it directly.
#pragma once

#include <cstdint>
#include <functional>

#include "IconData.h"

namespace android {

struct IconHeader {
  uint8_t version;
  uint16_t dataLength;   // payload bytes
  uint16_t imageLength;  // decoded image bytes
};

// Log priorities of the decoder's lines (the platform log's numbering).
constexpr int kIconLogDebug = 3;
constexpr int kIconLogInfo = 4;
constexpr int kIconLogWarn = 5;
constexpr int kIconLogError = 6;

// Receives each log line as it is made; an empty function drops them.
using IconLog = std::function<void(int priority, const char* message)>;

// The plain image held in `input` from its read position: a new owned record
// with offset 0, or null when the input is not a decodable icon. Input without
// the container's marker is a plain image and comes back whole. The input's
// bytes are never written; its offset and status may change.
Data* decodeContainer(Data* input, const IconLog& log);

// Decodes a version-1 payload: image byte i is T(payload byte n - 1 - i) for
// the n bytes left in `payload`, image bytes from n on are zero. Returns a new
// owned record of imageLength bytes (null only when that memory cannot be
// had). Payload bytes that do not fit the image are not used.
Data* decode_V1(const Data* payload, uint64_t imageLength);

}  // namespace android
