#include "modified_utf8.h"

#include <cstdint>

namespace android {

namespace {

// The length of the well-formed modified UTF-8 sequence at s[0], or 0. n is
// the number of bytes left, none of them zero: 01..7F, C0 80 (U+0000), C2..DF
// and a continuation, and three-byte sequences that are not overlong
// (surrogates encoded in three bytes included, as the VM writes them).
size_t modifiedUtf8SequenceLength(const unsigned char* s, size_t n) {
  auto continuation = [s, n](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  const unsigned char lead = s[0];
  if (lead <= 0x7F) return 1;
  if (lead == 0xC0) return n > 1 && s[1] == 0x80 ? 2 : 0;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead == 0xE0) return n > 1 && s[1] >= 0xA0 && continuation(1) && continuation(2) ? 3 : 0;
  if (lead >= 0xE1 && lead <= 0xEF) return continuation(1) && continuation(2) ? 3 : 0;
  return 0;
}

// The code point of a well-formed standard four-byte sequence at s[0]
// (U+10000..U+10FFFF, not overlong), or 0 when there is none.
uint32_t fourByteCodePoint(const unsigned char* s, size_t n) {
  if (n < 4) return 0;
  for (size_t i = 1; i < 4; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
  }
  const unsigned char lead = s[0];
  if (lead == 0xF0) {
    if (s[1] < 0x90) return 0;
  } else if (lead == 0xF4) {
    if (s[1] > 0x8F) return 0;
  } else if (lead < 0xF1 || lead > 0xF3) {
    return 0;
  }
  return (static_cast<uint32_t>(lead & 0x07) << 18) | (static_cast<uint32_t>(s[1] & 0x3F) << 12) |
         (static_cast<uint32_t>(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
}

// One UTF-16 code unit in three bytes (the form modified UTF-8 gives to
// U+0800..U+FFFF, surrogates included).
void appendThreeByteUnit(std::string* out, uint32_t unit) {
  out->push_back(static_cast<char>(0xE0 | (unit >> 12)));
  out->push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
  out->push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

}  // namespace

const char* asModifiedUtf8(const char* bytes, size_t length, std::string* repaired) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  for (size_t step; i < length && (step = modifiedUtf8SequenceLength(s + i, length - i)) != 0;) {
    i += step;
  }
  if (i == length) return bytes;
  repaired->reserve(modifiedUtf8Bound(length) + 1);
  repaired->assign(bytes, i);
  while (i < length) {
    if (size_t step = modifiedUtf8SequenceLength(s + i, length - i)) {
      repaired->append(bytes + i, step);
      i += step;
    } else if (uint32_t codePoint = fourByteCodePoint(s + i, length - i)) {
      codePoint -= 0x10000;
      appendThreeByteUnit(repaired, 0xD800 | (codePoint >> 10));
      appendThreeByteUnit(repaired, 0xDC00 | (codePoint & 0x3FF));
      i += 4;
    } else {
      appendThreeByteUnit(repaired, 0xFFFD);
      ++i;
    }
  }
  return repaired->c_str();
}

}  // namespace android
