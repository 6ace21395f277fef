// Tables of points: records of fields split by a one-byte delimiter (a comma
// for CSV, a tab for TSV), the first record a header naming the columns. A
// field that starts with a quote is quoted: it ends at a quote that is not
// doubled, and holds delimiters, newlines and quotes (doubled) as text, as
// RFC 4180 writes it. A quote anywhere else is text. A record ends at a
// newline outside quotes; a CR before that newline is dropped. A record
// longer than its limit is reported, never held whole, and its end is still
// found, so the records after it keep their places and line numbers. A UTF-8
// byte-order mark at the very start of the input is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::tool {

// The longest record read, without its newline.
constexpr size_t kMaxRecordBytes = size_t{1} << 20;

// Where a record lies in the bytes of a block, and the line it starts on.
struct TableRecord {
  size_t offset = 0;
  size_t size = 0;         // without the newline and a CR before it
  uint64_t line = 0;       // 1 for the first line of the input
  bool tooLong = false;    // longer than the limit: its bytes are not kept (size 0)
  bool openQuote = false;  // too long, and a quoted field was still open at the limit
};

// Reads a descriptor in blocks of whole records, in time linear in the input
// (each byte is scanned once) and with no more than the limit + 1 bytes of a
// record held.
class RecordReader {
 public:
  RecordReader(int fd, char delimiter, size_t maxRecordBytes = kMaxRecordBytes);

  // Reads once (which may wait for input) and sets *bytes to the records
  // that became whole, each with its newline (the last record of the input
  // may lack one), and *records to where each lies in *bytes, in input
  // order. Both may be empty. Blank lines are records of size 0. False once
  // the input has ended and every record was returned, and when a read
  // failed (error set).
  bool Next(std::string* bytes, std::vector<TableRecord>* records, std::string* error);

  // How much a read asks for.
  static constexpr size_t kReadSize = 1 << 17;

  enum class Scan : uint8_t {
    kFieldStart,  // at the start of a field: a quote here opens a quoted field
    kUnquoted,    // in a field that is not quoted
    kQuoted,      // in a quoted field
    kQuoteSeen,   // after a quote in a quoted field: it closes, or doubles the next
  };

 private:
  // Runs the scan over data[from, size), calling atEnd(position) at each
  // newline that ends a record; stops after a call that returns false.
  // Returns where it stopped.
  template <typename AtEnd>
  size_t ScanBytes(const char* data, size_t from, size_t size, AtEnd atEnd);
  void Finish(std::string* bytes, std::vector<TableRecord>* records);

  int fd_;
  char delimiter_;
  size_t maxRecordBytes_;
  std::unique_ptr<char[]> chunk_;  // what one read gets
  std::string buffer_;             // the start of a record that is not whole yet
  size_t scanned_ = 0;             // the bytes of buffer_ scanned already
  Scan state_ = Scan::kFieldStart;
  uint64_t line_ = 1;            // where the record in buffer_ (or being skipped) starts
  uint64_t quotedNewlines_ = 0;  // newlines inside its quoted fields so far
  bool markChecked_ = false;
  bool skipping_ = false;  // dropping the rest of a record that is too long
  bool ended_ = false;
};

// Splits a record into its fields, unquoting the quoted ones. False, with
// `why` set, for a quoted field whose quote is never closed or that has text
// after its closing quote.
bool SplitRecord(std::string_view record, char delimiter, std::vector<std::string>* fields,
                 std::string* why);

// Appends a field as a table holds it: in quotes, with its quotes doubled,
// when it holds the delimiter, a quote, a CR or a newline; as it is
// otherwise. SplitRecord reads it back as the same text.
void AppendTableField(std::string_view field, char delimiter, std::string* out);

// The column a --lat or --lon choice names in a header, 0-based: a number
// from 1 to the header's width, or a name, compared with the header's names
// without the blanks around them and without regard to ASCII case (of names
// that differ in case only, the one as written). An empty choice takes the
// column whose name is one of `defaults`, in any case. False, with `why` set,
// when no column or more than one matches. `what` is "latitude" or
// "longitude", `option` "--lat" or "--lon".
bool FindColumn(const std::vector<std::string>& header, std::string_view choice,
                const std::vector<std::string_view>& defaults, const char* what, const char* option,
                size_t* column, std::string* why);

}  // namespace zelk::tool
