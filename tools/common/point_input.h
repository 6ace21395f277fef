// The points of a batch lookup: one "LAT LON" a line, the two numbers
// separated by blanks or by one comma (blanks around it allowed); "#" starts
// a comment; blank and comment-only lines carry no point. Numbers are
// decimal (hexadecimal is refused). A line longer than kMaxLineBytes is bad
// whatever it holds, and is never held whole. A UTF-8 byte-order mark at the
// very start of the input is skipped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelk::tool {

// The longest line read, without its newline.
constexpr size_t kMaxLineBytes = 4096;

enum class PointLine { kNone, kPoint, kBad };

struct Point {
  std::string latText, lonText;  // as written
  double lat = 0, lon = 0;
};

// A point whose texts are views of the line it was read from, for a caller
// that keeps the line's bytes while it uses them.
struct PointView {
  std::string_view latText, lonText;
  double lat = 0, lon = 0;
};

// Parses one line (without its newline; a trailing CR is a blank). For a bad
// line `error` says why: too long, no number, a third value, a comma too
// many, not a decimal number, out of range, NaN or infinite.
PointLine ParsePointLine(std::string_view line, Point* point, std::string* error);
PointLine ParsePointLine(std::string_view line, PointView* point, std::string* error);

// One coordinate as a command-line argument or a field of a line: a finite
// decimal number from -limit to limit. `what` is "latitude" or "longitude".
bool ParseCoordinate(std::string_view text, double limit, const char* what, double* value,
                     std::string* error);

// A piece of the input as an error message shows it: at most kShownChars
// characters, then "..."; NUL, control bytes, backslashes, bytes that are
// not UTF-8 and characters that show nothing (a byte-order mark, zero-width
// and direction marks) escaped (\0, \t, \\, \x7f, \ufeff, ...), so the message
// stays one readable line.
constexpr size_t kShownChars = 40;
std::string Shown(std::string_view text);

// Reads what the descriptor has, up to `size` bytes, again when a signal
// interrupts the read: the count (0 at its end), or -1 with *error saying why.
ssize_t ReadPointBytes(int fd, char* buffer, size_t size, std::string* error);

// Reads a descriptor in blocks of whole lines, in time linear in the input:
// each byte is searched once, and no more than kMaxLineBytes + 1 bytes of one
// line are kept (the rest of a longer line is dropped; its first bytes stay,
// so that the line is still reported as too long and the line numbers hold).
class BlockReader {
 public:
  explicit BlockReader(int fd) : fd_(fd) {}

  // Reads once (which may wait for input) and sets *block to the lines that
  // became whole, each with its newline; the last line of the input may lack
  // one. The block may be empty. False once the input has ended and every
  // line was returned, and when a read failed (error set).
  bool Next(std::string* block, std::string* error);

  // How much a read asks for.
  static constexpr size_t kReadSize = 1 << 17;

 private:
  int fd_;
  std::unique_ptr<char[]> chunk_;  // what one read gets
  std::string buffer_;             // the start of a line that is not whole yet
  bool markChecked_ = false;
  bool skipping_ = false;  // dropping the rest of a line that is too long
  bool ended_ = false;
};

// Reads lines from a descriptor. Before each read that may wait for more
// input, `beforeWait` runs (the tools write out the answers so far there), so
// an interactive caller gets each answer without the tool holding it back.
class LineReader {
 public:
  LineReader(int fd, std::function<bool(std::string* error)> beforeWait)
      : reader_(fd), beforeWait_(std::move(beforeWait)) {}

  // The next line without its newline (the last may lack one). False at the
  // end of the input, and when a read or beforeWait failed (error set).
  bool Next(std::string* line, std::string* error);

 private:
  BlockReader reader_;
  std::function<bool(std::string*)> beforeWait_;
  std::string block_;
  size_t position_ = 0;
  bool ended_ = false;
};

}  // namespace zelk::tool
