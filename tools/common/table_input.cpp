/*
 * Cuts the bytes of a descriptor into table records, and takes records apart into fields. Each
 * RecordReader::Next call reads at most once, resumes the quote-aware scan over the new bytes and
 * hands out the buffer up to the last record end; the unfinished tail stays for the next call. The
 * scan state, the line counters and the skipping flag carry over between calls, so a quoted field
 * or an overlong record may span reads. SplitRecord then unquotes a record, FindColumn picks a
 * column from the header's fields, and AppendTableField writes a field in the form SplitRecord
 * undoes.
 */
#include "common/table_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/point_input.h"

namespace zelk::tool {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// ASCII only, whatever the locale: the bytes of a multi-byte UTF-8 character pass through
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

RecordReader::RecordReader(int fd, char delimiter, size_t maxRecordBytes)
    : fd_(fd), delimiter_(delimiter), maxRecordBytes_(maxRecordBytes) {}

// The scan looks at each byte once: inside a quoted field only quotes matter
// (and newlines, which are counted), outside one only newlines, quotes and
// whether the byte before a quote was a delimiter; memchr finds them.
template <typename AtEnd>
size_t RecordReader::ScanBytes(const char* data, size_t from, size_t size, AtEnd atEnd) {
  // An absent byte gives size, so callers can take the result as a stopping position without a
  // special case.
  auto find = [data, size](char c, size_t at) {
    const void* found = memchr(data + at, c, size - at);
    return found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) : size;
  };
  size_t i = from;
  // The next newline and quote at or after i, found again once passed.
  size_t nextNewline = 0, nextQuote = 0;
  // Both positions are remembered because text with many quotes and no newline would otherwise be
  // searched to its end again after each quote.
  bool newlineKnown = false, quoteKnown = false;
  while (i < size) {
    switch (state_) {
      case Scan::kQuoted: {
        const size_t quote = find('"', i);
        // A newline in quotes does not end the record but still moves later records down a line,
        // so it is counted apart and joins line_ once the record ends.
        quotedNewlines_ += static_cast<uint64_t>(std::count(data + i, data + quote, '\n'));
        i = quote;
        if (i < size) {
          state_ = Scan::kQuoteSeen;
          ++i;
        }
        break;
      }
      // A state of its own, because the byte that decides what the quote meant may only come with
      // the next read.
      case Scan::kQuoteSeen: {
        const char c = data[i++];
        if (c == '"') {
          state_ = Scan::kQuoted;  // a doubled quote
        } else if (c == delimiter_) {
          state_ = Scan::kFieldStart;
        } else if (c == '\n') {
          state_ = Scan::kFieldStart;
          if (!atEnd(i - 1)) return i;
        } else {
          state_ = Scan::kUnquoted;  // text after the closing quote
        }
        break;
      }
      case Scan::kFieldStart:
      case Scan::kUnquoted: {
        if (!newlineKnown || nextNewline < i) {
          nextNewline = find('\n', i);
          newlineKnown = true;
        }
        if (!quoteKnown || nextQuote < i) {
          nextQuote = find('"', i);
          quoteKnown = true;
        }
        // Only delimiters and plain text lie before stop, so the byte just before it tells whether
        // a field starts there: in a,"b" the comma before the quote does. When stop equals i, the
        // state left by the previous step stands.
        const size_t stop = std::min(nextNewline, nextQuote);
        if (stop > i) {
          state_ = data[stop - 1] == delimiter_ ? Scan::kFieldStart : Scan::kUnquoted;
          i = stop;
        }
        if (i == size) break;
        if (data[i] == '\n') {
          state_ = Scan::kFieldStart;
          ++i;
          if (!atEnd(i - 1)) return i;
        } else {
          // A quote opens a quoted field at the start of a field only.
          state_ = state_ == Scan::kFieldStart ? Scan::kQuoted : Scan::kUnquoted;
          ++i;
        }
        break;
      }
    }
  }
  return i;
}

bool RecordReader::Next(std::string* bytes, std::vector<TableRecord>* records, std::string* error) {
  bytes->clear();
  records->clear();
  // Once the input has ended or a read has failed, further calls return false without reading
  // again.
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
    // The rest of a record that is too long is scanned, up to its end, and
    // dropped where it was read.
    size_t end = size;
    // Returning false stops the scan at the first record end; the bytes after it are scanned
    // later, as part of buffer_.
    ScanBytes(data, 0, size, [&end](size_t at) {
      end = at;
      return false;
    });
    if (end == size) {
      size = 0;
    } else {
      line_ += quotedNewlines_ + 1;
      quotedNewlines_ = 0;
      skipping_ = false;
      data += end + 1;
      size -= end + 1;
    }
  }
  buffer_.append(data, size);

  if (!markChecked_) {
    // The mark may come in pieces from a pipe: wait for three bytes.
    if (!atEnd && buffer_.size() < kByteOrderMark.size() &&
        kByteOrderMark.compare(0, buffer_.size(), buffer_) == 0) {
      return true;
    }
    // The mark must go before the scan: left in, it would stand at the start of the first field,
    // and a quote after it would not open a quoted field.
    if (std::string_view(buffer_).substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      buffer_.erase(0, kByteOrderMark.size());
    }
    markChecked_ = true;
  }

  size_t start = 0;  // of the record being scanned
  // Offsets count from the start of buffer_ and hold for *bytes too, since the buffer is swapped
  // into it as a whole below.
  ScanBytes(buffer_.data(), scanned_, buffer_.size(), [&](size_t at) {
    TableRecord record;
    record.offset = start;
    record.size = at - start;
    // The CR is taken off before the limit is checked, so it does not count towards the limit.
    if (record.size > 0 && buffer_[at - 1] == '\r') --record.size;
    record.line = line_;
    if (record.size > maxRecordBytes_) {
      record.tooLong = true;
      record.size = 0;
    }
    records->push_back(record);
    line_ += quotedNewlines_ + 1;
    quotedNewlines_ = 0;
    start = at + 1;
    return true;
  });
  // Whole records out (the buffer itself, to save a copy), the rest kept.
  if (start > 0) {
    std::string rest = buffer_.substr(start);
    buffer_.resize(start);
    bytes->swap(buffer_);
    buffer_.swap(rest);
  }
  // One byte more than the limit may be the CR of a record that ends at
  // the limit.
  if (buffer_.size() > maxRecordBytes_ + 1) {
    // With a limit of 10, 11 bytes may still prove to be 10 and a CR, but 12 cannot. The record is
    // reported here once, with size 0. state_ is left alone, because the skipping scan needs it to
    // tell the record's real end from a quoted newline.
    TableRecord record;
    record.offset = bytes->size();
    record.line = line_;
    record.tooLong = true;
    record.openQuote = state_ == Scan::kQuoted;
    records->push_back(record);
    buffer_.clear();
    skipping_ = true;
  }
  // Set after the cut and the clearing above: what is left in buffer_ has been scanned, and the
  // next call goes on behind it.
  scanned_ = buffer_.size();
  if (atEnd) Finish(bytes, records);
  return true;
}

// Input that ends in a newline leaves buffer_ empty and gets no extra record, and a record being
// skipped was reported already. A quote still open at the end is not noticed here; SplitRecord
// refuses it.
void RecordReader::Finish(std::string* bytes, std::vector<TableRecord>* records) {
  if (!skipping_ && !buffer_.empty()) {
    // The last record, without a newline.
    TableRecord record;
    record.offset = bytes->size();
    record.size = buffer_.size();
    if (buffer_.back() == '\r') --record.size;
    record.line = line_;
    if (record.size > maxRecordBytes_) {
      record.tooLong = true;
      record.size = 0;
    }
    bytes->append(buffer_);
    records->push_back(record);
  }
  buffer_.clear();
  scanned_ = 0;
  ended_ = true;
}

bool SplitRecord(std::string_view record, char delimiter, std::vector<std::string>* fields,
                 std::string* why) {
  size_t count = 0;
  size_t i = 0;
  const size_t size = record.size();
  while (true) {
    // Strings from an earlier record are reused, and the resize at the end drops the surplus. A
    // false return skips that resize, so the fields then mean nothing.
    if (fields->size() <= count) fields->emplace_back();
    std::string& field = (*fields)[count++];
    field.clear();
    if (i < size && record[i] == '"') {
      ++i;
      while (true) {
        const size_t quote = record.find('"', i);
        if (quote == std::string_view::npos) {
          *why = "field " + std::to_string(count) + " opens a quote that is never closed";
          return false;
        }
        // For "a""b" this appends a, the doubled quote adds one quote, and the next round appends
        // b, which gives a"b.
        field.append(record, i, quote - i);
        i = quote + 1;
        if (i < size && record[i] == '"') {
          field.push_back('"');
          ++i;
          continue;
        }
        break;
      }
      // ScanBytes takes such text as unquoted so that it can still find the record's end; the
      // refusal comes here.
      if (i < size && record[i] != delimiter) {
        *why = "field " + std::to_string(count) + " has text after its closing quote";
        return false;
      }
    } else {
      const size_t end = std::min(record.find(delimiter, i), size);
      field.assign(record, i, end - i);
      i = end;
    }
    // Leaving before the delimiter is passed keeps the count right: an empty record has one empty
    // field, and "a," has two, the second empty.
    if (i >= size) break;
    ++i;  // the delimiter; a field follows it, empty at the end
  }
  fields->resize(count);
  return true;
}

void AppendTableField(std::string_view field, char delimiter, std::string* out) {
  bool plain = true;
  for (char c : field) {
    // A CR needs quotes because RecordReader would drop one at the end of a record.
    if (c == delimiter || c == '"' || c == '\n' || c == '\r') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out->append(field);
    return;
  }
  out->push_back('"');
  for (char c : field) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

bool FindColumn(const std::vector<std::string>& header, std::string_view choice,
                const std::vector<std::string_view>& defaults, const char* what, const char* option,
                size_t* column, std::string* why) {
  // A choice of digits only is always a position, even if a column bears that name; "-1" is taken
  // as a name.
  const bool number = !choice.empty() && std::all_of(choice.begin(), choice.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
  if (number) {
    // Leading zeros do not count, so "007" is 7. More than 9 other digits leave value at 0, which
    // is refused below like a plain 0, so the sum cannot overflow.
    const size_t digits = choice.find_first_not_of('0');
    size_t value = 0;
    if (digits != std::string_view::npos && choice.size() - digits <= 9) {
      for (char c : choice.substr(digits)) value = value * 10 + static_cast<size_t>(c - '0');
    }
    if (value < 1 || value > header.size()) {
      *why = std::string(option) + " " + std::string(choice) + ": the header has " +
             std::to_string(header.size()) + (header.size() == 1 ? " column" : " columns");
      return false;
    }
    *column = value - 1;
    return true;
  }
  std::vector<std::string_view> names = defaults;
  if (!choice.empty()) names = {choice};
  std::vector<size_t> exact, anyCase;
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string_view name = Trimmed(header[i]);
    for (std::string_view wanted : names) {
      // A column is added once for each name it matches, so two defaults that differ in case only
      // would make one column look like several.
      if (name == Trimmed(wanted)) exact.push_back(i);
      if (SameIgnoringCase(name, Trimmed(wanted))) anyCase.push_back(i);
    }
  }
  // A name given as written wins over those that differ from it in case
  // only; of the usual names, any two are too many.
  const std::vector<size_t>& found = !choice.empty() && exact.size() == 1 ? exact : anyCase;
  // With columns "lat" and "Lat", the choice "Lat" finds one exact match and wins, while "LAT"
  // finds none and is ambiguous.
  if (found.size() == 1) {
    *column = found[0];
    return true;
  }
  if (found.empty()) {
    if (choice.empty()) {
      std::string list;
      for (std::string_view name : defaults) list += (list.empty() ? "" : ", ") + std::string(name);
      *why = std::string("the header names no ") + what + " column (" + list +
             "): choose one with " + option;
    } else {
      *why = "the header has no column named '" + Shown(choice) + "'";
    }
    return false;
  }
  std::string list;
  // Positions are shown from 1, so they can be given back as the choice.
  for (size_t i : found) {
    list += (list.empty() ? "" : ", ") + std::to_string(i + 1) + " '" + Shown(header[i]) + "'";
  }
  *why = std::string("the header has several ") + what + " columns (" + list +
         "): choose one by number with " + option;
  return false;
}

}  // namespace zelk::tool
