// The repair of text bytes for NewStringUTF, over arbitrary bytes cut at
// their first zero (as its callers cut them): the answer is modified UTF-8,
// text that already is comes back as it was (the same pointer), the answer
// never passes its bound, ASCII bytes are neither lost nor made up, and
// well-formed standard UTF-8 keeps its characters (as UTF-16 code units).
//
// The checks decode by their own rules, written apart from the repair's.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "modified_utf8.h"

namespace {

// The UTF-16 code units of modified UTF-8 (what the VM reads), or nullopt
// for bytes that are not: no zero byte, no four-byte forms, no overlong
// forms except C0 80 for U+0000.
std::optional<std::u16string> decodeModified(const uint8_t* s, size_t n) {
  std::u16string units;
  for (size_t i = 0; i < n;) {
    const uint8_t b = s[i];
    if (b == 0) return std::nullopt;
    if (b < 0x80) {
      units.push_back(b);
      i += 1;
    } else if ((b & 0xE0) == 0xC0) {
      if (i + 1 >= n || (s[i + 1] & 0xC0) != 0x80) return std::nullopt;
      const uint32_t v = (b & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
      if (v != 0 && v < 0x80) return std::nullopt;
      units.push_back(static_cast<char16_t>(v));
      i += 2;
    } else if ((b & 0xF0) == 0xE0) {
      if (i + 2 >= n || (s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80) {
        return std::nullopt;
      }
      const uint32_t v = (b & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
      if (v < 0x800) return std::nullopt;
      units.push_back(static_cast<char16_t>(v));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return units;
}

// The UTF-16 code units of well-formed standard UTF-8 (shortest forms, no
// surrogates, at most U+10FFFF), or nullopt.
std::optional<std::u16string> decodeStandard(const uint8_t* s, size_t n) {
  std::u16string units;
  for (size_t i = 0; i < n;) {
    const uint8_t b = s[i];
    size_t length;
    uint32_t v, least;
    if (b < 0x80) {
      length = 1, v = b, least = 0;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2, v = b & 0x1Fu, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, v = b & 0x0Fu, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, v = b & 0x07u, least = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + length > n) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return std::nullopt;
      v = v << 6 | (s[i + k] & 0x3Fu);
    }
    if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    if (v >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(v));
    }
    i += length;
  }
  return units;
}

size_t asciiCount(const uint8_t* s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += s[i] > 0 && s[i] < 0x80;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The callers' bytes: cut at the first zero and NUL-terminated.
  const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  const std::string text(reinterpret_cast<const char*>(data), length);
  const auto* in = reinterpret_cast<const uint8_t*>(text.c_str());

  std::string repaired;
  const char* answer = android::asModifiedUtf8(text.c_str(), length, &repaired);
  ZELK_FUZZ_CHECK(answer != nullptr);
  const size_t answerLength = strlen(answer);
  const auto* out = reinterpret_cast<const uint8_t*>(answer);

  ZELK_FUZZ_CHECK(answerLength <= android::modifiedUtf8Bound(length));
  const std::optional<std::u16string> units = decodeModified(out, answerLength);
  ZELK_FUZZ_CHECK(units.has_value());
  ZELK_FUZZ_CHECK(asciiCount(out, answerLength) == asciiCount(in, length));

  if (decodeModified(in, length).has_value()) {
    ZELK_FUZZ_CHECK(answer == text.c_str());
  } else {
    ZELK_FUZZ_CHECK(answer == repaired.c_str() && repaired.size() == answerLength);
  }
  if (const auto standard = decodeStandard(in, length)) {
    ZELK_FUZZ_CHECK(*units == *standard);
  }
  return 0;
}
