// The points readers of the tools over arbitrary bytes, fed through a pipe in
// pieces whose sizes the first byte chooses (bit 0x80: all at once).
// Lines (bit 0x40 clear): the lines that come out are the input's lines as a
// plain split gives them (a byte-order mark at the start dropped, a line past
// the limit kept to its first limit + 1 bytes), and every line parses to a
// point within range or to an error message that is one line of printable
// text. Tables (bit 0x40 set; bit 0x20: tabs, else commas): the records that
// come out are those a byte-by-byte reading of the quotes gives, with their
// line numbers, a record past a small limit reported at its line; each
// record splits into fields that, written back, split into the same fields,
// or gives one line of printable text; a column is found or not, with such
// a line.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/point_input.h"
#include "common/table_input.h"

namespace {

using zelk::tool::kMaxLineBytes;

std::string Limited(std::string_view line) {
  return std::string(line.substr(0, kMaxLineBytes + 1));
}

// The lines of `text` by a plain split, each cut to the limit + 1 bytes.
std::vector<std::string> SplitLines(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t newline = text.find('\n', start);
    const size_t end = newline == std::string_view::npos ? text.size() : newline;
    lines.push_back(Limited(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// One line of text: no control byte, no DEL.
bool Printable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

void CheckLine(const std::string& line) {
  zelk::tool::Point point;
  std::string error;
  switch (zelk::tool::ParsePointLine(line, &point, &error)) {
    case zelk::tool::PointLine::kNone:
      break;
    case zelk::tool::PointLine::kPoint:
      if (!std::isfinite(point.lat) || !std::isfinite(point.lon) || std::fabs(point.lat) > 90 ||
          std::fabs(point.lon) > 180) {
        abort();
      }
      if (point.latText.empty() || point.lonText.empty() ||
          line.find(point.latText) == std::string::npos ||
          line.find(point.lonText) == std::string::npos) {
        abort();
      }
      // Decimal, as strtod reads it.
      if (point.lat != strtod(point.latText.c_str(), nullptr) ||
          point.lon != strtod(point.lonText.c_str(), nullptr)) {
        abort();
      }
      break;
    case zelk::tool::PointLine::kBad:
      // Two values shown at most: 40 characters each, escaped, and the words.
      if (error.empty() || !Printable(error) || error.size() > 400) abort();
      break;
  }
  const std::string shown = zelk::tool::Shown(line);
  if (!Printable(shown) || shown.size() > zelk::tool::kShownChars * 6 + 3) abort();
}

// The table reader's rules, one byte at a time over the whole input.
struct Record {
  std::string text;  // empty for one too long
  uint64_t line;
  bool tooLong;
  bool operator==(const Record& o) const {
    return text == o.text && line == o.line && tooLong == o.tooLong;
  }
};

std::vector<Record> ReferenceRecords(std::string_view text, char delimiter, size_t limit) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  enum { kFieldStart, kUnquoted, kQuoted, kQuoteSeen } state = kFieldStart;
  std::vector<Record> records;
  uint64_t line = 1, quotedNewlines = 0;
  size_t start = 0;
  auto end = [&](size_t at) {
    size_t size = at - start;
    if (size > 0 && text[at - 1] == '\r') --size;
    const bool tooLong = size > limit;
    records.push_back({tooLong ? "" : std::string(text.substr(start, size)), line, tooLong});
    line += quotedNewlines + 1;
    quotedNewlines = 0;
    start = at + 1;
    state = kFieldStart;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case kFieldStart:
      case kUnquoted:
      case kQuoteSeen:
        if (state == kFieldStart && c == '"') {
          state = kQuoted;
        } else if (state == kQuoteSeen && c == '"') {
          state = kQuoted;
        } else if (c == delimiter) {
          state = kFieldStart;
        } else if (c == '\n') {
          end(i);
        } else {
          state = kUnquoted;
        }
        break;
      case kQuoted:
        if (c == '"') state = kQuoteSeen;
        if (c == '\n') ++quotedNewlines;
        break;
    }
  }
  if (start < text.size()) end(text.size());
  return records;
}

void CheckRecord(const std::string& record, char delimiter) {
  std::vector<std::string> fields, again;
  std::string why;
  if (!zelk::tool::SplitRecord(record, delimiter, &fields, &why)) {
    if (why.empty() || !Printable(why) || why.size() > 100) abort();
    return;
  }
  if (fields.empty()) abort();
  std::string written;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) written.push_back(delimiter);
    zelk::tool::AppendTableField(fields[i], delimiter, &written);
  }
  if (!zelk::tool::SplitRecord(written, delimiter, &again, &why) || again != fields) abort();
  size_t column = 0;
  why.clear();
  if (zelk::tool::FindColumn(fields, "", {"lat", "latitude"}, "latitude", "--lat", &column, &why)) {
    if (column >= fields.size()) abort();
  } else if (why.empty() || !Printable(why)) {
    abort();
  }
}

// The records of `text`, read from `fd` while `sendNext` feeds the pipe,
// against the reference.
void CheckTable(int fd, const std::string& text, unsigned seed,
                const std::function<bool(std::string*)>& sendNext) {
  const char delimiter = (seed & 0x20) ? '\t' : ',';
  const size_t limit = 16 + (seed & 0x1F) * 8;
  zelk::tool::RecordReader reader(fd, delimiter, limit);
  std::vector<Record> records;
  std::string bytes, error;
  std::vector<zelk::tool::TableRecord> spans;
  const size_t read = (seed & 0x80) ? zelk::tool::RecordReader::kReadSize : 64;
  bool more = true;
  while (more) {
    sendNext(nullptr);
    more = reader.Next(&bytes, &spans, &error);
    // A block is at most what one read got and the start of one record.
    if (bytes.size() > read + limit + 2) abort();
    for (const zelk::tool::TableRecord& span : spans) {
      if (span.offset + span.size > bytes.size()) abort();
      records.push_back({bytes.substr(span.offset, span.size), span.line, span.tooLong});
      if (!span.tooLong) CheckRecord(records.back().text, delimiter);
    }
  }
  if (!error.empty()) abort();
  if (records != ReferenceRecords(text, delimiter, limit)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole input must fit in the pipe: this thread both writes and reads.
  if (size == 0 || size > 60000) return 0;
  const unsigned pieceSeed = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) abort();
  // Before each read, the next piece (1 to 64 bytes, or the whole rest), so
  // that lines and the mark arrive cut anywhere; then the end.
  size_t sent = 0;
  unsigned state = pieceSeed;
  auto sendNext = [&](std::string*) {
    if (sent < text.size()) {
      state = state * 1103515245u + 12345u;
      const size_t piece = (pieceSeed & 0x80) ? text.size() : 1 + (state >> 16) % 64;
      const size_t count = std::min(piece, text.size() - sent);
      if (write(ends[1], text.data() + sent, count) != static_cast<ssize_t>(count)) abort();
      sent += count;
    } else if (ends[1] >= 0) {
      close(ends[1]);
      ends[1] = -1;
    }
    return true;
  };
  if (pieceSeed & 0x40) {
    CheckTable(ends[0], text, pieceSeed, sendNext);
    close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    return 0;
  }
  zelk::tool::LineReader reader(ends[0], sendNext);
  std::vector<std::string> lines;
  std::string line, error;
  while (reader.Next(&line, &error)) {
    // What is held of a line is bounded by the limit and one read; past the
    // limit the parser looks no further, so the lines compare cut.
    const size_t read = (pieceSeed & 0x80) ? zelk::tool::BlockReader::kReadSize : 64;
    if (line.size() > kMaxLineBytes + 1 + read) abort();
    lines.push_back(Limited(line));
    CheckLine(line);
  }
  if (!error.empty()) abort();
  close(ends[0]);
  if (ends[1] >= 0) close(ends[1]);
  if (lines != SplitLines(text)) abort();
  return 0;
}
