// The points of a batch lookup: one "LAT LON" a line, the two numbers
// separated by blanks or by one comma (blanks around it allowed); "#" starts
// a comment; blank and comment-only lines carry no point.
#pragma once

#include <functional>
#include <string>

namespace zelk::tool {

enum class PointLine { kNone, kPoint, kBad };

struct Point {
  std::string latText, lonText;  // as written
  double lat = 0, lon = 0;
};

// Reads one line (without its newline; a trailing CR is ignored). For a bad
// line `error` says why: no number, a third value, out of range, NaN or
// infinite.
PointLine ParsePointLine(const std::string& line, Point* point, std::string* error);

// One coordinate as a command-line argument or a field of a line: a finite
// number from -limit to limit. `what` is "latitude" or "longitude".
bool ParseCoordinate(const std::string& text, double limit, const char* what, double* value,
                     std::string* error);

// Reads lines from a descriptor. Before each read that may wait for more
// input, `beforeWait` runs (the tools write out the answers so far there), so
// an interactive caller gets each answer without the tool holding it back.
class LineReader {
 public:
  LineReader(int fd, std::function<bool(std::string* error)> beforeWait)
      : fd_(fd), beforeWait_(std::move(beforeWait)) {}

  // The next line without its newline (the last may lack one). False at the
  // end of the input, and when a read or beforeWait failed (error set).
  bool Next(std::string* line, std::string* error);

 private:
  int fd_;
  std::function<bool(std::string*)> beforeWait_;
  std::string buffer_;
  size_t start_ = 0;
  bool ended_ = false;
};

}  // namespace zelk::tool
