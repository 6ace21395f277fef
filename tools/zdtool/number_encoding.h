// Encoders for the zone database's variable-length numbers and strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zdtool {

// Bytes an unsigned number takes: 7 bits per byte.
uint32_t EncodedSize(uint32_t value);

// Least significant 7-bit group first, bit 7 set on every byte but the last.
void AppendUnsigned(std::vector<uint8_t>* out, uint32_t value);

// Magnitude shifted left by one, bit 0 set for a negative value: -n is 2n+1.
// INT32_MIN has no encoding; callers keep values within +-(2^31 - 1).
uint32_t EncodeSigned(int32_t value);
void AppendSigned(std::vector<uint8_t>* out, int32_t value);

// An inline string: its length, then its bytes XOR the text mask.
// The text must be at most 255 bytes.
void AppendInlineString(std::vector<uint8_t>* out, const std::string& text);

}  // namespace zdtool
