// Icon inputs with the decoder's expected answer and log lines, in the order
// the decoder makes its checks. Payload bytes are written with the inverse
// transform so that the expected images read as plain bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "IconTransform.h"

namespace icontest {

using LogLines = std::vector<std::pair<int, std::string>>;

// One row of the shared table. The container test and both natives' tests run it, so a changed
// expectation applies to the decoder and to the byte-array and file paths alike.
struct IconCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits and underscores, or googletest rejects the suite.
  const char* name;
  std::vector<uint8_t> input;
  std::optional<std::vector<uint8_t>> image;  // nullopt: refused
  // Compared as a whole list: a missing, extra or reordered line fails the case.
  LogLines log;
  bool inputFailed;  // the input's status ends as 255
};

// The numbers are Android's log priorities, from 3 for debug to 6 for error.
inline std::pair<int, std::string> D(std::string m) { return {3, std::move(m)}; }
inline std::pair<int, std::string> I(std::string m) { return {4, std::move(m)}; }
inline std::pair<int, std::string> W(std::string m) { return {5, std::move(m)}; }
inline std::pair<int, std::string> E(std::string m) { return {6, std::move(m)}; }

// `h` is the container's third byte, the size of the header block. The text must match exactly; 5
// gives "Data:invalid, length:5, offset:0, status:0".
inline std::string headerLine(int h) {
  return "Data:invalid, length:" + std::to_string(h) + ", offset:0, status:0";
}

// Payload bytes that decode to `image` (stored back to front, transformed).
inline std::vector<uint8_t> payloadFor(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> out;
  // For the image {0x89, 0x50} this emits the inverse of 0x50 first, then the inverse of 0x89.
  // Zeros that pad an image beyond its payload are not stored, so they must not be passed in here.
  for (auto it = image.rbegin(); it != image.rend(); ++it) {
    out.push_back(android::iconTransformInverse(*it));
  }
  return out;
}

// `a` is a copy, so calls can be nested and the shared vectors stay unchanged.
inline std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rows with a whole header read as 0x13 0x14, the header size, then version, payload length and
// image length, both lengths in two bytes, low byte first. Any extra header bytes come next, then
// the payload.
inline std::vector<IconCase> iconCases() {
  const std::vector<uint8_t> ab = {0x89, 0x50};
  std::vector<uint8_t> long258(258);
  // Stepping by 7 modulo 256 makes neighbouring bytes differ, so a swapped or shifted byte shows.
  // The values start 1, 8, 15 and wrap at index 37, where 260 becomes 4.
  for (size_t i = 0; i < long258.size(); ++i) long258[i] = static_cast<uint8_t>(i * 7 + 1);
  // One byte longer than the payload, so the last image byte must come from zero fill.
  std::vector<uint8_t> long259 = long258;
  long259.push_back(0);

  const LogLines invalid = {E("INVALID data!!!"), E("decode failed!!!")};
  // The marker matched, but the size byte or the full block it promises is not there.
  // HeaderBlockCutShort announces 5 bytes and has 4.
  const LogLines noHeader = {E("header data read failed!"), E("decode failed!!!")};
  // Here the block is complete but too small for its fields. The input itself was read without
  // failure, so these rows keep `inputFailed` false although they are refused.
  auto headerFailed = [](int h, const char* first) {
    return LogLines{D(headerLine(h)), E(first), W("Decode header failed!!!"),
                    E("header not found!"), E("decode failed!!!")};
  };
  // Refusal and `inputFailed` are separate: ShortPayload asks for 3 bytes where 2 remain and fails
  // the input, while PayloadLongerThanImage reads its 2 bytes and is refused for exceeding an
  // image of 1.
  return {
      {"Empty", {}, std::nullopt, invalid, true},
      {"OneByte", {0x13}, std::nullopt, invalid, true},
      {"Marker13Then15IsPlain",
       {0x13, 0x15, 0x05, 0x01},
       {{0x13, 0x15, 0x05, 0x01}},
       {I("Normal image")},
       false},
      {"MarkerAlone", {0x13, 0x14}, std::nullopt, noHeader, true},
      {"HeaderBlockCutShort", {0x13, 0x14, 0x05, 1, 2, 0, 2}, std::nullopt, noHeader, true},
      {"H0", {0x13, 0x14, 0x00, 0xAA}, std::nullopt, headerFailed(0, "version read failed"), false},
      {"H1",
       {0x13, 0x14, 0x01, 1, 0xAA},
       std::nullopt,
       headerFailed(1, "data length read failed"),
       false},
      {"H3",
       {0x13, 0x14, 0x03, 1, 2, 0},
       std::nullopt,
       headerFailed(3, "data length read failed"),
       false},
      {"H4",
       {0x13, 0x14, 0x04, 1, 2, 0, 2},
       std::nullopt,
       headerFailed(4, "data length read failed"),
       false},
      {"H5", cat({0x13, 0x14, 0x05, 1, 2, 0, 2, 0}, payloadFor(ab)), ab, {D(headerLine(5))}, false},
      {"H8SkipsTheExtension",
       cat({0x13, 0x14, 0x08, 1, 2, 0, 2, 0, 0xEE, 0xEE, 0xEE}, payloadFor(ab)),
       ab,
       {D(headerLine(8))},
       false},
      {"Version2",
       cat({0x13, 0x14, 0x05, 2, 2, 0, 2, 0}, payloadFor(ab)),
       std::nullopt,
       {D(headerLine(5)), E("Unsupported image version"), E("decode failed!!!")},
       false},
      {"ShortPayload",
       cat({0x13, 0x14, 0x05, 1, 3, 0, 3, 0}, payloadFor(ab)),
       std::nullopt,
       {D(headerLine(5)), E("decode failed!!!")},
       true},
      {"NoPayloadNoImage",
       {0x13, 0x14, 0x05, 1, 0, 0, 0, 0},
       std::vector<uint8_t>{},
       {D(headerLine(5))},
       false},
      {"NoPayloadFourZeros",
       {0x13, 0x14, 0x05, 1, 0, 0, 4, 0},
       {{0, 0, 0, 0}},
       {D(headerLine(5))},
       false},
      {"TwoPayloadBytesFiveImageBytes",
       cat({0x13, 0x14, 0x05, 1, 2, 0, 5, 0}, payloadFor(ab)),
       {{0x89, 0x50, 0, 0, 0}},
       {D(headerLine(5))},
       false},
      {"TrailingBytesIgnored",
       cat(cat({0x13, 0x14, 0x05, 1, 2, 0, 5, 0}, payloadFor(ab)), {0x13, 0x14, 0xFF, 0x00}),
       {{0x89, 0x50, 0, 0, 0}},
       {D(headerLine(5))},
       false},
      // Lengths 0x0102 and 0x0103: read big-endian they would ask for 513
      // payload bytes.
      {"LengthsAreLittleEndian",
       cat({0x13, 0x14, 0x05, 1, 0x02, 0x01, 0x03, 0x01}, payloadFor(long258)),
       long259,
       {D(headerLine(5))},
       false},
      // A payload longer than the image is refused, not cut.
      {"PayloadLongerThanImage",
       cat({0x13, 0x14, 0x05, 1, 2, 0, 1, 0}, payloadFor(ab)),
       std::nullopt,
       {D(headerLine(5)), E("decode failed!!!")},
       false},
  };
}

}  // namespace icontest
