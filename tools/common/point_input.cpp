#include "common/point_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelk::tool {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The length of the well-formed UTF-8 sequence at text[i], or 0.
size_t Utf8Length(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  }
  if (length == 0 || i + length > text.size()) return 0;
  const unsigned char second = static_cast<unsigned char>(text[i + 1]);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The code point of a well-formed sequence of `length` bytes.
uint32_t CodePoint(std::string_view text, size_t i, size_t length) {
  static const unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t value = static_cast<unsigned char>(text[i]) & kLeadBits[length];
  for (size_t k = 1; k < length; ++k) value = value << 6 | (text[i + k] & 0x3F);
  return value;
}

// Characters that show nothing (or move the text about) on a terminal: C1
// controls, the soft hyphen, zero-width and direction marks, the byte-order
// mark.
bool Invisible(uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string Shown(std::string_view text) {
  std::string shown;
  size_t i = 0;
  for (size_t chars = 0; i < text.size() && chars < kShownChars; ++chars) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      shown += "\\\\";
    } else if (c == '\0') {
      shown += "\\0";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c >= 0x20 && c < 0x7F) {
      shown.push_back(static_cast<char>(c));
    } else if (const size_t length = c >= 0x80 ? Utf8Length(text, i) : 0; length > 0) {
      const uint32_t code = CodePoint(text, i, length);
      if (Invisible(code)) {
        char escape[16];
        snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(code));
        shown += escape;
      } else {
        shown.append(text, i, length);
      }
      i += length;
      continue;
    } else {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\x%02x", c);
      shown += escape;
    }
    ++i;
  }
  if (i < text.size()) shown += "...";
  return shown;
}

bool ParseCoordinate(std::string_view text, double limit, const char* what, double* value,
                     std::string* error) {
  if (text.empty()) {
    *error = std::string("the ") + what + " is missing";
    return false;
  }
  // from_chars rounds exactly as strtod does and is several times faster,
  // which shows in batch lookups; what it does not take whole (a sign of
  // '+', an infinity, a value out of range) goes to strtod.
  double parsed = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [stop, status] = std::from_chars(first, last, parsed);
  bool whole = status == std::errc() && stop == last;
  if (!whole) {
    const std::string copy(text);  // strtod reads up to a NUL
    char* end = nullptr;
    parsed = strtod(copy.c_str(), &end);
    whole = end != copy.c_str() && end == copy.c_str() + copy.size();
  }
  if (!whole) {
    *error = std::string(what) + " '" + Shown(text) + "' is not a number";
    return false;
  }
  // strtod reads hexadecimal too ("0x1p3" is 8), which no one means here.
  if (text.find_first_of("xX") != std::string_view::npos) {
    *error =
        std::string(what) + " '" + Shown(text) + "' is hexadecimal; only decimal numbers are read";
    return false;
  }
  if (std::isnan(parsed) || std::isinf(parsed)) {
    *error = std::string(what) + " '" + Shown(text) + "' is not a finite number";
    return false;
  }
  if (parsed < -limit || parsed > limit) {
    const std::string range = std::to_string(static_cast<int>(limit));
    *error = std::string(what) + " " + Shown(text) + " is outside -" + range + ".." + range;
    return false;
  }
  *value = parsed;
  return true;
}

PointLine ParsePointLine(std::string_view line, Point* point, std::string* error) {
  PointView view;
  const PointLine kind = ParsePointLine(line, &view, error);
  if (kind == PointLine::kPoint) {
    point->latText.assign(view.latText);
    point->lonText.assign(view.lonText);
    point->lat = view.lat;
    point->lon = view.lon;
  }
  return kind;
}

PointLine ParsePointLine(std::string_view line, PointView* point, std::string* error) {
  if (line.size() > kMaxLineBytes) {
    *error = "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes";
    return PointLine::kBad;
  }
  std::string_view text = line.substr(0, line.find('#'));
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  if (begin == end) return PointLine::kNone;
  text = text.substr(begin, end - begin);

  // A field ends at a blank or a comma. Between the two fields: blanks, at
  // most one comma, blanks; after the second, nothing (the blanks at the end
  // are gone already).
  auto fieldEnd = [&text](size_t i) {
    while (i < text.size() && !IsBlank(text[i]) && text[i] != ',') ++i;
    return i;
  };
  auto blanksEnd = [&text](size_t i) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    return i;
  };
  const size_t latEnd = fieldEnd(0);
  size_t i = blanksEnd(latEnd);
  if (i < text.size() && text[i] == ',') i = blanksEnd(i + 1);
  if (i == text.size()) {
    *error = "expected LAT LON, found one value";
    return PointLine::kBad;
  }
  if (text[i] == ',') {
    *error = "expected LAT LON, found more than one comma between them";
    return PointLine::kBad;
  }
  const size_t lonBegin = i, lonEnd = fieldEnd(i);
  i = blanksEnd(lonEnd);
  if (i < text.size()) {
    const bool trailingComma = text[i] == ',' && blanksEnd(i + 1) == text.size();
    *error = trailingComma ? "expected LAT LON, found a comma after the longitude"
                           : "expected LAT LON, found more than two values";
    return PointLine::kBad;
  }
  point->latText = text.substr(0, latEnd);
  point->lonText = text.substr(lonBegin, lonEnd - lonBegin);
  if (!ParseCoordinate(point->latText, 90, "latitude", &point->lat, error) ||
      !ParseCoordinate(point->lonText, 180, "longitude", &point->lon, error)) {
    return PointLine::kBad;
  }
  return PointLine::kPoint;
}

ssize_t ReadPointBytes(int fd, char* buffer, size_t size, std::string* error) {
  ssize_t got;
  do {
    got = read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) *error = std::string("cannot read the points: ") + strerror(errno);
  return got;
}

bool BlockReader::Next(std::string* block, std::string* error) {
  block->clear();
  if (ended_) return false;
  if (chunk_ == nullptr) chunk_.reset(new char[kReadSize]);
  const ssize_t got = ReadPointBytes(fd_, chunk_.get(), kReadSize, error);
  if (got < 0) {
    ended_ = true;
    return false;
  }
  const bool atEnd = got == 0;
  const char* data = chunk_.get();
  size_t size = static_cast<size_t>(got);
  if (skipping_) {
    // The rest of a line that is too long, up to its newline, is dropped
    // where it was read (its kept start went out already).
    const void* newline = memchr(data, '\n', size);
    if (newline == nullptr) {
      size = 0;
    } else {
      size -= static_cast<size_t>(static_cast<const char*>(newline) + 1 - data);
      data = static_cast<const char*>(newline) + 1;
      skipping_ = false;
    }
  }
  size_t scanned = buffer_.size();  // the bytes before hold no newline
  buffer_.append(data, size);

  if (!markChecked_) {
    // The mark may come in pieces from a pipe: wait for three bytes.
    if (!atEnd && buffer_.size() < kByteOrderMark.size() &&
        kByteOrderMark.compare(0, buffer_.size(), buffer_) == 0) {
      return true;
    }
    if (std::string_view(buffer_).substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      buffer_.erase(0, kByteOrderMark.size());
      scanned = 0;
    }
    markChecked_ = true;
  }
  // Whole lines out (the buffer itself, to save a copy), the rest kept.
  const char* newline =
      static_cast<const char*>(memrchr(buffer_.data() + scanned, '\n', buffer_.size() - scanned));
  if (newline != nullptr) {
    const size_t cut = static_cast<size_t>(newline - buffer_.data()) + 1;
    std::string rest = buffer_.substr(cut);
    buffer_.resize(cut);
    block->swap(buffer_);
    buffer_.swap(rest);
  }
  if (buffer_.size() > kMaxLineBytes) {
    // Too long: its first bytes stand for it, the rest is dropped.
    block->append(buffer_, 0, kMaxLineBytes + 1);
    block->push_back('\n');
    buffer_.clear();
    skipping_ = true;
  }
  if (atEnd) {
    if (!skipping_) block->append(buffer_);
    buffer_.clear();
    ended_ = true;
  }
  return true;
}

bool LineReader::Next(std::string* line, std::string* error) {
  while (position_ >= block_.size()) {
    if (ended_) return false;
    if (beforeWait_ && !beforeWait_(error)) return false;
    position_ = 0;
    if (!reader_.Next(&block_, error)) {
      ended_ = true;
      block_.clear();
      return false;
    }
  }
  const char* start = block_.data() + position_;
  const size_t left = block_.size() - position_;
  const void* newline = memchr(start, '\n', left);
  const size_t length =
      newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - start) : left;
  line->assign(start, length);
  position_ += newline != nullptr ? length + 1 : length;
  return true;
}

}  // namespace zelk::tool
