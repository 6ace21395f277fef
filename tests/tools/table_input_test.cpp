// The table reader of zdtool lookup: where records end (quotes, line breaks
// inside them, CRLF, the byte-order mark), the line each starts on, a record
// past the limit, records that come in pieces; how a record splits into
// fields, how a field is written back, and how a column is chosen by name
// or number.
#include "common/table_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/point_input.h"

namespace {

using zelk::tool::RecordReader;
using zelk::tool::TableRecord;

struct Record {
  std::string text;
  uint64_t line;
  bool tooLong;
  bool operator==(const Record& other) const {
    return text == other.text && line == other.line && tooLong == other.tooLong;
  }
};

std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << "{" << zelk::tool::Shown(r.text) << ", line " << r.line
             << (r.tooLong ? ", too long" : "") << "}";
}

void Collect(const std::string& bytes, const std::vector<TableRecord>& records,
             std::vector<Record>* all) {
  for (const TableRecord& r : records) {
    ASSERT_LE(r.offset + r.size, bytes.size());
    all->push_back({bytes.substr(r.offset, r.size), r.line, r.tooLong});
  }
}

// Every record of `input`, read from a pipe in pieces of `piece` bytes (0:
// all at once) with a reader of the given limit.
std::vector<Record> ReadAll(const std::string& input, size_t piece, char delimiter = ',',
                            size_t limit = zelk::tool::kMaxRecordBytes) {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  RecordReader reader(ends[0], delimiter, limit);
  std::vector<Record> all;
  std::string bytes, error;
  std::vector<TableRecord> records;
  size_t sent = 0;
  bool more = true;
  while (more) {
    // The next piece, then one read of it (the pipe holds 64 KiB).
    if (sent < input.size()) {
      const size_t count =
          std::min(piece == 0 ? input.size() : piece, std::min<size_t>(input.size() - sent, 60000));
      EXPECT_EQ(write(ends[1], input.data() + sent, count), static_cast<ssize_t>(count));
      sent += count;
    } else if (ends[1] >= 0) {
      close(ends[1]);
      ends[1] = -1;
    }
    more = reader.Next(&bytes, &records, &error);
    Collect(bytes, records, &all);
  }
  EXPECT_EQ(error, "");
  close(ends[0]);
  if (ends[1] >= 0) close(ends[1]);
  return all;
}

TEST(TableRecords, EndAtLineBreaksOutsideQuotes) {
  struct Case {
    std::string what, input;
    std::vector<Record> records;
  };
  const std::vector<Case> cases = {
      {"plain lines, the last without a newline",
       "id,lat,lon\n1,2,5\n2,57,57",
       {{"id,lat,lon", 1, false}, {"1,2,5", 2, false}, {"2,57,57", 3, false}}},
      {"CRLF: the CR dropped; a CR elsewhere kept",
       "a,b\r\n1\r2,3\r\n",
       {{"a,b", 1, false}, {"1\r2,3", 2, false}}},
      {"a quoted line break, and the line numbers after it",
       "a,b\n\"x\ny\",1\n2,3\n",
       {{"a,b", 1, false}, {"\"x\ny\",1", 2, false}, {"2,3", 4, false}}},
      {"doubled quotes stay inside the field",
       "\"a \"\"b\"\"\nc\",d\ne,f\n",
       {{"\"a \"\"b\"\"\nc\",d", 1, false}, {"e,f", 3, false}}},
      {"a quote inside an unquoted field is text: the line break ends the record",
       "5'11\",1\n\"ok\",2\n",
       {{"5'11\",1", 1, false}, {"\"ok\",2", 2, false}}},
      {"text after a closing quote, then a line break",
       "\"a\"b\nc\n",
       {{"\"a\"b", 1, false}, {"c", 2, false}}},
      {"a quote right after a delimiter opens a field",
       "1,\"2\n3\",4\n",
       {{"1,\"2\n3\",4", 1, false}}},
      {"a quote after a blank does not",
       "1, \"2\n3\",4\n",
       {{"1, \"2", 1, false}, {"3\",4", 2, false}}},
      {"blank lines are empty records; the mark is skipped",
       "\xEF\xBB\xBF"
       "a\n\n\r\nb",
       {{"a", 1, false}, {"", 2, false}, {"", 3, false}, {"b", 4, false}}},
      {"a quote left open runs to the end",
       "a\n\"b\nc\n",
       {{"a", 1, false}, {"\"b\nc\n", 2, false}}},
      {"an empty input has no record", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In one read, and a byte at a time: the same records.
    EXPECT_EQ(ReadAll(c.input, 0), c.records);
    EXPECT_EQ(ReadAll(c.input, 1), c.records);
  }
  // Another delimiter: a quote after a comma is text in a TSV.
  EXPECT_EQ(ReadAll("a\t\"b\nc\"\n1,\"2\n", 0, '\t'),
            (std::vector<Record>{{"a\t\"b\nc\"", 1, false}, {"1,\"2", 3, false}}));
}

// A record past the limit is reported at its line, its bytes dropped, and
// its end still found by the quotes: the records after it keep their places
// and line numbers, whatever pieces the input comes in.
TEST(TableRecords, ARecordPastTheLimitIsReportedAndSkippedWhole) {
  const size_t limit = 16;
  const std::string input = "a,b\n" + std::string(17, 'x') + "\n" +  // one byte over
                            std::string(15, 'y') + "\r\n" +          // the CR is not counted
                            "\"" + std::string(20, 'q') + "\nq\nq\",1\n" + "c,d\n" +
                            std::string(16, 'z') + "\r\n" + std::string(40, 'w');
  const std::vector<Record> expected = {
      {"a,b", 1, false}, {"", 2, true},     {std::string(15, 'y'), 3, false},
      {"", 4, true},     {"c,d", 7, false}, {std::string(16, 'z'), 8, false},
      {"", 9, true},
  };
  for (size_t piece : {0, 1, 2, 3, 7, 16, 17, 18}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(ReadAll(input, piece, ',', limit), expected);
  }
  // At the full limit, what a block holds stays bounded by a read and a
  // record, whatever the input.
  const std::string huge = "a,b\n\"" + std::string(3 << 20, 'h') + "\n\",1\n2,3\n";
  const std::string path = ::testing::TempDir() + "table-huge.csv";
  {
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fwrite(huge.data(), 1, huge.size(), file);
    fclose(file);
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RecordReader reader(fd, ',');
  std::string bytes, error;
  std::vector<TableRecord> records;
  std::vector<Record> all;
  size_t largest = 0;
  while (reader.Next(&bytes, &records, &error)) {
    largest = std::max(largest, bytes.size());
    Collect(bytes, records, &all);
  }
  close(fd);
  unlink(path.c_str());
  EXPECT_EQ(error, "");
  EXPECT_LE(largest, RecordReader::kReadSize + zelk::tool::kMaxRecordBytes + 2);
  EXPECT_EQ(all, (std::vector<Record>{{"a,b", 1, false}, {"", 2, true}, {"2,3", 4, false}}));
}

TEST(TableFields, SplitAsWrittenAndWrittenBackAsRead) {
  struct Case {
    std::string record;
    std::vector<std::string> fields;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a,b,c", {"a", "b", "c"}, ""},
      {"", {""}, ""},
      {",", {"", ""}, ""},
      {"a,", {"a", ""}, ""},
      {" a , b ", {" a ", " b "}, ""},
      {"\"a,b\",c", {"a,b", "c"}, ""},
      {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}, ""},
      {"\"\",\"\"\"\"", {"", "\""}, ""},
      {"\"line\nbreak\r\n\",1", {"line\nbreak\r\n", "1"}, ""},
      {"5'11\",x\"y", {"5'11\"", "x\"y"}, ""},
      {"1,\"abc", {}, "field 2 opens a quote that is never closed"},
      {"\"a\"\"", {}, "field 1 opens a quote that is never closed"},
      {"1,\"a\"b,2", {}, "field 2 has text after its closing quote"},
      {"\"a\" ,2", {}, "field 1 has text after its closing quote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zelk::tool::Shown(c.record));
    std::vector<std::string> fields = {"left", "over", "from", "before", "x"};
    std::string why;
    const bool split = zelk::tool::SplitRecord(c.record, ',', &fields, &why);
    EXPECT_EQ(split, c.error.empty()) << why;
    if (!split) {
      EXPECT_EQ(why, c.error);
      continue;
    }
    EXPECT_EQ(fields, c.fields);
    // Written back (quoted where needed), the same fields again.
    std::string written;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) written.push_back(',');
      zelk::tool::AppendTableField(fields[i], ',', &written);
    }
    std::vector<std::string> again;
    ASSERT_TRUE(zelk::tool::SplitRecord(written, ',', &again, &why)) << written;
    EXPECT_EQ(again, c.fields) << written;
  }
  // Only what needs quotes gets them, for the table's own delimiter.
  struct Written {
    std::string field;
    char delimiter;
    std::string text;
  };
  for (const Written& w : std::vector<Written>{{"plain text", ',', "plain text"},
                                               {"a,b", ',', "\"a,b\""},
                                               {"a,b", '\t', "a,b"},
                                               {"a\tb", '\t', "\"a\tb\""},
                                               {"say \"x\"", ';', "\"say \"\"x\"\"\""},
                                               {"cr\r", ',', "\"cr\r\""},
                                               {"", ',', ""}}) {
    std::string text;
    zelk::tool::AppendTableField(w.field, w.delimiter, &text);
    EXPECT_EQ(text, w.text) << zelk::tool::Shown(w.field);
  }
}

TEST(TableColumns, ChosenByNameOrNumber) {
  const std::vector<std::string_view> lat = {"lat", "latitude"};
  struct Case {
    std::vector<std::string> header;
    std::string choice;
    size_t column;  // when found
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"id", "lat", "lon"}, "", 1, ""},
      {{"id", " Latitude ", "lon"}, "", 1, ""},
      {{"LAT", "lon"}, "", 0, ""},
      {{"y", "x"}, "y", 0, ""},
      {{"y", "x"}, "Y", 0, ""},
      {{"y", "Y"}, "Y", 1, ""},  // as written wins over another case
      {{"Lat", "lat"},
       "",
       0,
       "the header has several latitude columns (1 'Lat', 2 'lat'): choose one by number with "
       "--lat"},
      {{"a", "b", "c"}, "3", 2, ""},
      {{"a", "b", "c"}, "03", 2, ""},
      {{"1", "b"}, "1", 0, ""},
      {{"a", "b"}, "0", 0, "--lat 0: the header has 2 columns"},
      {{"a", "b"}, "3", 0, "--lat 3: the header has 2 columns"},
      {{"a"}, "99999999999999999999", 0, "--lat 99999999999999999999: the header has 1 column"},
      {{"id", "y", "x"},
       "",
       0,
       "the header names no latitude column (lat, latitude): choose one with --lat"},
      {{"id", "y"}, "z", 0, "the header has no column named 'z'"},
      {{"lat", "latitude"},
       "",
       0,
       "the header has several latitude columns (1 'lat', 2 'latitude'): choose one by number "
       "with --lat"},
      {{"lat", "lat"},
       "lat",
       0,
       "the header has several latitude columns (1 'lat', 2 'lat'): choose one by number with "
       "--lat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice + " in " + std::to_string(c.header.size()) + " columns");
    size_t column = 999;
    std::string why;
    const bool found =
        zelk::tool::FindColumn(c.header, c.choice, lat, "latitude", "--lat", &column, &why);
    EXPECT_EQ(found, c.error.empty()) << why;
    if (found) {
      EXPECT_EQ(column, c.column);
    } else {
      EXPECT_EQ(why, c.error);
    }
  }
}

}  // namespace
