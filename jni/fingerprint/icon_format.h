// Fingerprint icon container, version 1: the constants shared by the decoder
// and by the tools that write icon files. Changing any of them makes every
// icon written before unreadable.
//
//   offset 0      marker 0x13 0x14
//   offset 2      H, the header block's length (0..255)
//   offset 3      header block: version (1 byte), dataLength (u16 LE),
//                 imageLength (u16 LE), then H - 5 ignored extension bytes
//   offset 3 + H  payload: dataLength bytes, the image transformed with T and
//                 stored back to front
//   after that    ignored
#pragma once

#include <cstdint>

namespace android {

constexpr uint8_t kIconMarker0 = 0x13;
constexpr uint8_t kIconMarker1 = 0x14;

constexpr uint8_t kIconVersion1 = 1;

// version + dataLength + imageLength: the smallest header block accepted.
constexpr uint8_t kIconHeaderMinLength = 5;

// dataLength and imageLength are 16-bit counts.
constexpr uint32_t kIconMaxImageLength = 0xFFFF;

// Round key K and round multiplier M of the byte transform's round function,
// the same in both rounds, for every byte of every version-1 icon.
constexpr uint32_t kIconRoundKey = 0xC3A5C85Cu;
constexpr uint32_t kIconRoundMultiplier = 0x85EBCA6Bu;

}  // namespace android
