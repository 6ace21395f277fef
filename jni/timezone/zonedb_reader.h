// Reader internals shared by the plain lookup (zonedb.cpp), the polygon test
// (zonedb_polygon.cpp) and the index (zonedb_index*.cpp): decoding numbers
// and strings in place from the mapping, and the conversion of degrees into
// units.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "timezone/zonedb.h"
#include "timezone/zonedb_format.h"

// Functions of the lookup's inner loops, inlined wherever they are used.
#define ZD_HOT inline __attribute__((always_inline))

namespace zd {

// ---------------------------------------------------------------------------
// Numbers.

// Reads the variable-length number starting at `position`: 7 bits per byte,
// least significant group first, bit 7 set on all bytes but the last. Every
// byte taken lies before db->length. Returns the value and its byte count.
// Numbers are read once per vertex in every lookup: always inlined.

ZD_HOT bool ReadNumberAt(const ZDDatabase* db, uint64_t position, uint32_t* value, uint32_t* size) {
  const uint64_t length = static_cast<uint64_t>(db->length);
  if (position + kZDMaxNumberBytes <= length) {
    // All five bytes a number may take lie inside the data: no further
    // bound checks are needed byte by byte.
    const uint8_t* bytes = db->mapping + position;
    uint32_t result = 0;
    for (uint32_t i = 0; i < kZDMaxNumberBytes; ++i) {
      const uint8_t byte = bytes[i];
      result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        *value = result;
        *size = i + 1;
        return true;
      }
    }
    return false;  // a sixth byte would not fit in 32 bits
  }
  uint32_t result = 0;
  for (uint32_t i = 0; i < kZDMaxNumberBytes; ++i) {
    const uint64_t at = position + i;
    if (at >= length) return false;
    const uint8_t byte = db->mapping[at];
    result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      *size = i + 1;
      return true;
    }
  }
  return false;
}

// Reads an unsigned number at *position and advances past it.
ZD_HOT bool ReadUnsigned(const ZDDatabase* db, uint32_t* position, uint32_t* value) {
  uint32_t size;
  if (!ReadNumberAt(db, *position, value, &size)) return false;
  *position += size;
  return true;
}

// A signed number is a magnitude in the upper 31 bits and a sign in bit 0
// (so -n is stored as 2n + 1 and a stored 1 means 0); not zig-zag.
ZD_HOT int32_t SignedOf(uint32_t raw) {
  const int32_t magnitude = static_cast<int32_t>(raw >> 1);
  return (raw & 1) ? -magnitude : magnitude;
}

ZD_HOT bool ReadSigned(const ZDDatabase* db, uint32_t* position, int32_t* value) {
  uint32_t raw;
  if (!ReadUnsigned(db, position, &raw)) return false;
  *value = SignedOf(raw);
  return true;
}

// A vertex is stored as two signed numbers, the steps in latitude and
// longitude from the vertex before. Wherever 16 bytes of data follow the
// position, both are read from word loads: most steps take one byte and
// most others two, and a number of one or two bytes is read without a
// branch on which, a coin toss the branch predictor would lose once in ten
// numbers on a border's vertices. The value and the bytes taken are those of
// ReadSigned, number for number; elsewhere ReadSigned itself reads them.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The number whose first byte is the low byte of `word`; false when none of
// its first five bytes ends it.
ZD_HOT bool DecodeNumberWord(uint64_t word, uint32_t* value, uint32_t* size) {
  if ((word & 0x8080) != 0x8080) {
    // One byte, or two: the second byte's bits count only when the first
    // byte says it goes on.
    const uint32_t two = static_cast<uint32_t>(word >> 7) & 1;
    *value = static_cast<uint32_t>(word & 0x7F) |
             (static_cast<uint32_t>(word >> 1) & 0x3F80 & (0u - two));
    *size = 1 + two;
    return true;
  }
  const uint64_t ends = ~word & 0x0000008080808080ull;  // bit 7 clear, first five bytes
  if (ends == 0) return false;
  const uint64_t x = word & (ends ^ (ends - 1));  // the bytes up to the first end
  // Each byte's seven bits moved beside the ones before; as in ReadNumberAt,
  // a fifth byte gives its low four bits only.
  *value = static_cast<uint32_t>((x & 0x7F) | ((x >> 1) & 0x3F80) | ((x >> 2) & 0x1FC000) |
                                 ((x >> 3) & 0xFE00000) | ((x >> 4) & 0xF0000000));
  *size = (static_cast<uint32_t>(__builtin_ctzll(ends)) + 1) / 8;
  return true;
}
#endif

ZD_HOT bool ReadVertexStep(const ZDDatabase* db, uint32_t* position, int32_t* stepLat,
                           int32_t* stepLon) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (uint64_t{*position} + 16 <= static_cast<uint64_t>(db->length)) {
    const uint8_t* bytes = db->mapping + *position;
    uint64_t word;
    memcpy(&word, bytes, sizeof(word));
    uint32_t rawLat, latSize, rawLon, lonSize;
    if (!DecodeNumberWord(word, &rawLat, &latSize)) return false;
    memcpy(&word, bytes + latSize, sizeof(word));  // latSize <= 5: inside the 16 bytes
    if (!DecodeNumberWord(word, &rawLon, &lonSize)) return false;
    *stepLat = SignedOf(rawLat);
    *stepLon = SignedOf(rawLon);
    *position += latSize + lonSize;
    return true;
  }
#endif
  return ReadSigned(db, position, stepLat) && ReadSigned(db, position, stepLon);
}

// Most vertices of an outline are stored in two bytes, a one-byte number
// for each step, and such vertices come in long runs. Eight bytes of those
// numbers are four vertices: latitude steps in the even bytes, longitude
// steps in the odd ones (byte k of a word is its bits 8k to 8k + 7, the
// byte at k in the data on a little-endian machine).
constexpr uint32_t kOneByteVertices = 4;
constexpr uint32_t kOneByteVertexBytes = 2 * kOneByteVertices;

// Whether every one of the eight numbers in `word` ends in its own byte.
ZD_HOT bool OneByteVertices(uint64_t word) { return (word & 0x8080808080808080ull) == 0; }

// The step stored in byte k of a word of one-byte numbers, as SignedOf
// gives it.
ZD_HOT int32_t OneByteStep(uint64_t word, uint32_t k) {
  return SignedOf(static_cast<uint32_t>(word >> (8 * k)) & 0x7F);
}

// What the four vertex steps of a word of one-byte numbers add up to: the
// sums of the latitude and of the longitude steps, and of their magnitudes
// (no vertex of the run lies farther than those from the vertex before it).
struct OneByteSums {
  int32_t lat, lon;
  int32_t latReach, lonReach;
};

// Without a branch or a step decoded on its own: the magnitudes are split
// by sign, and each sum is the top 16-bit lane of a multiplication that
// adds the four lanes (at most 4 x 63 each).
ZD_HOT OneByteSums SumOneByteSteps(uint64_t word) {
  constexpr uint64_t kLowBits = 0x0101010101010101ull;
  constexpr uint64_t kLatBytes = 0x00FF00FF00FF00FFull;
  constexpr uint64_t kAddLanes = 0x0001000100010001ull;
  // Each byte's bits 1 to 6; bit 0 of the next byte lands in bit 7, masked.
  const uint64_t magnitude = (word >> 1) & 0x3F3F3F3F3F3F3F3Full;
  const uint64_t negative = (word & kLowBits) * 0xFF;  // 0xFF in the bytes of negative steps
  const uint64_t plus = magnitude & ~negative;
  const uint64_t minus = magnitude & negative;
  const auto sum = [&](uint64_t lanes) {
    return static_cast<int32_t>(((lanes & kLatBytes) * kAddLanes) >> 48);
  };
  const int32_t latPlus = sum(plus), latMinus = sum(minus);
  const int32_t lonPlus = sum(plus >> 8), lonMinus = sum(minus >> 8);
  return OneByteSums{latPlus - latMinus, lonPlus - lonMinus, latPlus + latMinus,
                     lonPlus + lonMinus};
}

// ---------------------------------------------------------------------------
// Units.

// The conversions of zonedb_format.h, inline so that the lookup's inner loops
// get them inlined (the exported names may be interposed in a shared library,
// which keeps the compiler from inlining them).

inline int32_t SaturateToInt32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

inline int64_t SaturateToInt64(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0f) return INT64_MAX;
  if (value <= -9223372036854775808.0f) return INT64_MIN;
  return static_cast<int64_t>(value);
}

inline float Scale(uint8_t precision) {
  return static_cast<float>(static_cast<int32_t>(1) << (precision - 1));
}

inline int32_t LatitudeToUnits(float latitude, float scale) {
  const float fraction = latitude / 90.0f;
  const float units = fraction * scale;
  return SaturateToInt32(units);
}

inline int32_t LongitudeToUnits(float longitude, float scale) {
  const float fraction = longitude / 180.0f;
  const float units = fraction * scale;
  return SaturateToInt32(units);
}

// ---------------------------------------------------------------------------
// Strings.

// Where the text of the string at *position lies. Advances *position past
// the string's number (and past an inline text); false, with *position left
// unchanged, when the number cannot be read.
inline bool LocateString(const ZDDatabase* db, uint32_t* position, bool* isInline,
                         uint64_t* textStart, uint32_t* textLength, bool* textOk) {
  uint32_t number, numberSize;
  if (!ReadNumberAt(db, *position, &number, &numberSize)) return false;
  *position += numberSize;
  *isInline = number < kZDFirstReference;
  *textOk = false;
  if (*isInline) {
    *textStart = *position;
    *textLength = number;
  } else {
    // Header strings are read while metadataOffset is still 0, so their
    // references resolve from the first byte of the file.
    const uint32_t target = db->metadataOffset + (number - kZDFirstReference);
    uint32_t lengthSize;
    if (!ReadNumberAt(db, target, textLength, &lengthSize)) return true;
    if (*textLength > kZDMaxReferencedLength) return true;
    *textStart = static_cast<uint64_t>(target) + lengthSize;
  }
  // The text must lie before db->length like every number does. A string
  // whose text would run past the data (into the digest or beyond the end
  // of the file) is refused rather than cut short. The position then stays
  // right after the string's number.
  *textOk = *textStart + *textLength <= static_cast<uint64_t>(db->length);
  return true;
}

}  // namespace zd
