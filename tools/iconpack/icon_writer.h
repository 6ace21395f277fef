// Writes version-1 icon containers, the inverse of the library's decoder.
#pragma once

#include <cstdint>
#include <vector>

namespace android {

// The container holding `image` (at most kIconMaxImageLength bytes): marker,
// a 5-byte header block with dataLength = imageLength = the image's size, and
// the payload stored so that the decoder's back-to-front transform gives the
// image back.
std::vector<uint8_t> packIconV1(const std::vector<uint8_t>& image);

}  // namespace android
