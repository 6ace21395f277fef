#include "IconTransform.h"

#include "icon_format.h"

namespace android {

uint8_t iconRound(uint8_t v) {
  uint32_t t = (static_cast<uint32_t>(v & 0x0F) ^ kIconRoundKey) * kIconRoundMultiplier;
  return static_cast<uint8_t>((t >> (t & 0x0F)) & 0x0F);
}

uint8_t iconTransform(uint8_t b) {
  uint8_t lo = b & 0x0F;
  uint8_t hi = b >> 4;
  uint8_t y = hi ^ iconRound(lo);
  uint8_t z = lo ^ iconRound(y);
  return static_cast<uint8_t>((z << 4) | y);
}

// Undoes the rounds in reverse order: low = z ^ F(y), then high = y ^ F(low).
uint8_t iconTransformInverse(uint8_t b) {
  uint8_t y = b & 0x0F;
  uint8_t z = b >> 4;
  uint8_t lo = z ^ iconRound(y);
  uint8_t hi = y ^ iconRound(lo);
  return static_cast<uint8_t>((hi << 4) | lo);
}

}  // namespace android
