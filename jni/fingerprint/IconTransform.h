// The byte transform of version-1 icon payloads: a two-round Feistel network
// on the two 4-bit halves of a byte, with one round function F keyed by the
// format constants. iconTransform (T) decodes; iconTransformInverse encodes.
#pragma once

#include <cstdint>

namespace android {

// F: a 4-bit value to a 4-bit value.
uint8_t iconRound(uint8_t v);

// T: y = high ^ F(low), z = low ^ F(y); y is the result's low half, z its high.
uint8_t iconTransform(uint8_t b);

// T's inverse: iconTransform(iconTransformInverse(b)) == b for every byte.
uint8_t iconTransformInverse(uint8_t b);

}  // namespace android
