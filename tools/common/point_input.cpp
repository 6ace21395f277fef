#include "common/point_input.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zelk::tool {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool ParseCoordinate(const std::string& text, double limit, const char* what, double* value,
                     std::string* error) {
  if (text.empty()) {
    *error = std::string("the ") + what + " is missing";
    return false;
  }
  // from_chars rounds exactly as strtod does and is several times faster,
  // which shows in batch lookups; what it does not take whole (a sign of
  // '+', hexadecimal, a value out of range) goes to strtod.
  double parsed = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [stop, status] = std::from_chars(first, last, parsed);
  const char* end = stop;
  if (status != std::errc() || stop != last) {
    char* strtodEnd = nullptr;
    parsed = strtod(text.c_str(), &strtodEnd);
    end = strtodEnd;
  }
  if (end == first || end != last) {
    *error = std::string(what) + " '" + text + "' is not a number";
    return false;
  }
  if (std::isnan(parsed) || std::isinf(parsed)) {
    *error = std::string(what) + " '" + text + "' is not a finite number";
    return false;
  }
  if (parsed < -limit || parsed > limit) {
    const std::string range = std::to_string(static_cast<int>(limit));
    *error = std::string(what) + " " + text + " is outside -" + range + ".." + range;
    return false;
  }
  *value = parsed;
  return true;
}

PointLine ParsePointLine(const std::string& line, Point* point, std::string* error) {
  std::string text = line.substr(0, line.find('#'));
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  if (begin == end) return PointLine::kNone;
  text = text.substr(begin, end - begin);

  // The first field ends at a blank or a comma; then blanks, at most one
  // comma, blanks, and the second field runs to the end.
  size_t i = 0;
  while (i < text.size() && !IsBlank(text[i]) && text[i] != ',') ++i;
  point->latText = text.substr(0, i);
  bool comma = false;
  while (i < text.size() && (IsBlank(text[i]) || (!comma && text[i] == ','))) {
    if (text[i] == ',') comma = true;
    ++i;
  }
  point->lonText = text.substr(i);
  if (point->lonText.empty()) {
    *error = "expected LAT LON, found one value";
    return PointLine::kBad;
  }
  if (point->lonText[0] == ',') {
    *error = "expected LAT LON, found more than one comma between them";
    return PointLine::kBad;
  }
  for (char c : point->lonText) {
    if (IsBlank(c) || c == ',') {
      *error = "expected LAT LON, found more than two values";
      return PointLine::kBad;
    }
  }
  if (!ParseCoordinate(point->latText, 90, "latitude", &point->lat, error) ||
      !ParseCoordinate(point->lonText, 180, "longitude", &point->lon, error)) {
    return PointLine::kBad;
  }
  return PointLine::kPoint;
}

bool LineReader::Next(std::string* line, std::string* error) {
  while (true) {
    const size_t newline = buffer_.find('\n', start_);
    if (newline != std::string::npos) {
      line->assign(buffer_, start_, newline - start_);
      start_ = newline + 1;
      return true;
    }
    buffer_.erase(0, start_);
    start_ = 0;
    if (ended_) {
      if (buffer_.empty()) return false;
      line->swap(buffer_);
      buffer_.clear();
      return true;
    }
    if (beforeWait_ && !beforeWait_(error)) return false;
    char chunk[1 << 16];
    const ssize_t got = read(fd_, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = std::string("cannot read the points: ") + strerror(errno);
      return false;
    }
    if (got == 0) ended_ = true;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace zelk::tool
