// Icon container decoder on arbitrary bytes: the container path (marker,
// header block, payload, transform) that the permission-checked decode runs
// after its caller check, and decode_V1 on its own with any image length.
//
// The file-reading half of the icon bridge is file-local to the JNI source
// and reachable only through a Java VM; the fault tests drive it there
// (tests/faults). What reaches this decoder from a file is the same byte
// record these inputs make.
#include <cstring>
#include <vector>

#include "IconData.h"
#include "IconDecoder.h"
#include "fuzz_support.h"
#include "icon_format.h"

using namespace android;

namespace {

// The header's imageLength when the input is a version-1 container whose
// payload is all there and fits its image; -1 otherwise.
long expectedImageLength(const uint8_t* data, size_t size) {
  if (size < 3 || data[0] != kIconMarker0 || data[1] != kIconMarker1) return -1;
  const size_t h = data[2];
  if (h < kIconHeaderMinLength || size < 3 + h || data[3] != kIconVersion1) return -1;
  const size_t dataLength = data[4] | (data[5] << 8);
  const long imageLength = data[6] | (data[7] << 8);
  if (size - 3 - h < dataLength) return -1;
  // A payload longer than its image is refused as an inconsistent header.
  if (dataLength > static_cast<size_t>(imageLength)) return -1;
  return imageLength;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The container path, reading from the start as both bridge callers do.
  {
    Data* input = newDataView(data, size);
    ZELK_FUZZ_CHECK(input != nullptr);
    int lines = 0;
    IconLog log = [&lines](int priority, const char* message) {
      ZELK_FUZZ_CHECK(priority >= kIconLogDebug && priority <= kIconLogError);
      ZELK_FUZZ_CHECK(message != nullptr);
      (void)strlen(message);
      ++lines;
    };
    Data* image = decodeContainer(input, log);
    ZELK_FUZZ_CHECK(input->data == data && input->length == size && input->offset <= input->length);
    const bool plain = size >= 2 && !(data[0] == kIconMarker0 && data[1] == kIconMarker1);
    const long imageLength = expectedImageLength(data, size);
    if (plain) {
      ZELK_FUZZ_CHECK(image != nullptr && image->length == size && image->offset == 0);
      ZELK_FUZZ_CHECK(size == 0 || memcmp(image->data, data, size) == 0);
    } else if (imageLength >= 0) {
      ZELK_FUZZ_CHECK(image != nullptr && image->length == static_cast<uint64_t>(imageLength));
      ZELK_FUZZ_CHECK(image->offset == 0 && image->owned);
    } else {
      ZELK_FUZZ_CHECK(image == nullptr);
      ZELK_FUZZ_CHECK(lines > 0);  // every refusal says why
    }
    discardData(image);
    discardData(input);
  }

  // decode_V1 with the first two bytes as the image length and the rest as
  // the payload, read from a fuzzed offset.
  if (size >= 3) {
    const uint64_t imageLength = data[0] | (data[1] << 8);
    Data* payload = newDataView(data + 3, size - 3);
    payload->offset = data[2] % (payload->length + 1);
    const uint64_t n = payload->length - payload->offset;
    Data* image = decode_V1(payload, imageLength);
    ZELK_FUZZ_CHECK(image != nullptr && image->length == imageLength && image->offset == 0);
    for (uint64_t i = n; i < imageLength; ++i) ZELK_FUZZ_CHECK(image->data[i] == 0);
    discardData(image);
    discardData(payload);
  }
  return 0;
}
