/*
 * Writes integers as base-128 varints, low seven bits first, and builds signed values and
 * length-prefixed strings on them.
 */
#include "zdtool/number_encoding.h"

#include "timezone/zonedb_format.h"

namespace zdtool {

// Mirrors the loop in AppendUnsigned, so both must change together.
uint32_t EncodedSize(uint32_t value) {
  uint32_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

void AppendUnsigned(std::vector<uint8_t>* out, uint32_t value) {
  while (value >= 0x80) {
    // The high bit means more bytes follow: 300 becomes AC 02.
    out->push_back(static_cast<uint8_t>(value & 0x7F) | 0x80);
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

// Bit 0 holds the sign, the magnitude sits above: 3 gives 6, -3 gives 7.
uint32_t EncodeSigned(int32_t value) {
  if (value >= 0) return static_cast<uint32_t>(value) << 1;
  return (static_cast<uint32_t>(-static_cast<int64_t>(value)) << 1) | 1;
}

void AppendSigned(std::vector<uint8_t>* out, int32_t value) {
  AppendUnsigned(out, EncodeSigned(value));
}

void AppendInlineString(std::vector<uint8_t>* out, const std::string& text) {
  // The length counts bytes and stays unmasked; empty text writes just a zero.
  AppendUnsigned(out, static_cast<uint32_t>(text.size()));
  for (char c : text) out->push_back(static_cast<uint8_t>(c) ^ kZDTextMask);
}

}  // namespace zdtool
