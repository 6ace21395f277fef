#include "icon_writer.h"

#include <cstddef>

#include "IconTransform.h"
#include "icon_format.h"

namespace android {

std::vector<uint8_t> packIconV1(const std::vector<uint8_t>& image) {
  const size_t n = image.size();
  std::vector<uint8_t> out;
  out.reserve(3 + kIconHeaderMinLength + n);
  out.push_back(kIconMarker0);
  out.push_back(kIconMarker1);
  out.push_back(kIconHeaderMinLength);
  out.push_back(kIconVersion1);
  for (int field = 0; field < 2; ++field) {  // dataLength, then imageLength
    out.push_back(static_cast<uint8_t>(n & 0xFF));
    out.push_back(static_cast<uint8_t>((n >> 8) & 0xFF));
  }
  // The decoder makes image byte i from payload byte n - 1 - i.
  for (size_t j = 0; j < n; ++j) out.push_back(iconTransformInverse(image[n - 1 - j]));
  return out;
}

}  // namespace android
