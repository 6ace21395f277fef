// The input reader that zdtool lookup and tzdemo share: how a line of points
// is read, what a bad one is told, and how lines come off a descriptor (the
// byte-order mark, the line limit, the bound on what is held).
#include "common/point_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using zelk::tool::kMaxLineBytes;
using zelk::tool::Point;
using zelk::tool::PointLine;

TEST(PointLines, EachFaultIsNamed) {
  struct Case {
    std::string line;
    PointLine kind;
    std::string latText, lonText;  // of a point
    std::string error;             // of a bad line
  };
  // Three characters plus kMaxLineBytes - 3 blanks make a line of exactly the limit, the longest
  // that is still parsed. The case that adds one more blank must be refused.
  const std::string padded = "1 2" + std::string(kMaxLineBytes - 3, ' ');
  // Lines are given with their expected kind and either the two texts or the exact message. The
  // case with an explicit length of 5 holds the bytes 1, NUL, 2, space, 5, since \000 takes three
  // octal digits; a plain literal would stop at the NUL. The value with sixty zeros is shown as
  // its first 40 characters, a 1 and 39 zeros, and then three dots.
  const std::vector<Case> cases = {
      {"48.8566 2.3522", PointLine::kPoint, "48.8566", "2.3522", ""},
      {"  5 , 4.2 # the hole\r", PointLine::kPoint, "5", "4.2", ""},
      {"+12.5,-0.5", PointLine::kPoint, "+12.5", "-0.5", ""},
      {"1\t2", PointLine::kPoint, "1", "2", ""},
      {padded, PointLine::kPoint, "1", "2", ""},
      {"# only a comment", PointLine::kNone, "", "", ""},
      {" \t\r", PointLine::kNone, "", "", ""},
      {"45,10,", PointLine::kBad, "", "", "expected LAT LON, found a comma after the longitude"},
      {"45 10 , ", PointLine::kBad, "", "", "expected LAT LON, found a comma after the longitude"},
      {"45 10,20", PointLine::kBad, "", "", "expected LAT LON, found more than two values"},
      {"45 10 20", PointLine::kBad, "", "", "expected LAT LON, found more than two values"},
      {"45,", PointLine::kBad, "", "", "expected LAT LON, found one value"},
      {"45", PointLine::kBad, "", "", "expected LAT LON, found one value"},
      {"45,,10", PointLine::kBad, "", "",
       "expected LAT LON, found more than one comma between them"},
      {",45", PointLine::kBad, "", "", "the latitude is missing"},
      {"0x10 5", PointLine::kBad, "", "",
       "latitude '0x10' is hexadecimal; only decimal numbers are read"},
      {"5 0X1P3", PointLine::kBad, "", "",
       "longitude '0X1P3' is hexadecimal; only decimal numbers are read"},
      {std::string("1\0002 5", 5), PointLine::kBad, "", "", "latitude '1\\02' is not a number"},
      {"5 inf", PointLine::kBad, "", "", "longitude 'inf' is not a finite number"},
      {"91 0", PointLine::kBad, "", "", "latitude 91 is outside -90..90"},
      {"1" + std::string(60, '0') + " 0", PointLine::kBad, "", "",
       "latitude 1" + std::string(39, '0') + "... is outside -90..90"},
      {padded + " ", PointLine::kBad, "", "", "the line is longer than 4096 bytes"},
      {"#" + std::string(kMaxLineBytes, ' '), PointLine::kBad, "", "",
       "the line is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    // Shown keeps the trace readable, as some lines hold control bytes or thousands of blanks.
    SCOPED_TRACE(zelk::tool::Shown(c.line));
    Point point;
    std::string error;
    // A wrong kind ends the whole test here, because the checks below depend on it; later cases
    // then do not run.
    ASSERT_EQ(zelk::tool::ParsePointLine(c.line, &point, &error), c.kind) << error;
    if (c.kind == PointLine::kPoint) {
      EXPECT_EQ(point.latText, c.latText);
      EXPECT_EQ(point.lonText, c.lonText);
      // Exact equality is meant: the value must be the very double that strtod gives for the same
      // text.
      EXPECT_EQ(point.lat, strtod(c.latText.c_str(), nullptr));
      EXPECT_EQ(point.lon, strtod(c.lonText.c_str(), nullptr));
    }
    if (c.kind == PointLine::kBad) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(PointLines, BadValuesAreShownShortAndEscaped) {
  struct Case {
    std::string text, shown;
  };
  const std::string forty(40, 'a');
  // The cut comes after 40 characters of the source text, however many bytes they take. With 39
  // letters, a two-byte character is the fortieth and is kept whole while the b after it is
  // dropped. A backslash is also one character, though it is shown as two. Exactly forty
  // characters get no dots.
  const std::vector<Case> cases = {
      {"north", "north"},
      {"a\tb\\c\r\n", "a\\tb\\\\c\\r\\n"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"n\xC3\xB6rth \xE2\x82\xAC", "n\xC3\xB6rth \xE2\x82\xAC"},  // UTF-8 kept
      {"\xFF\xC3", "\\xff\\xc3"},                                  // not UTF-8
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                         // a surrogate
      {"\xC0\xAF", "\\xc0\\xaf"},                                  // overlong
      {"\xEF\xBB\xBF"
       "1",
       "\\ufeff1"},  // a byte-order mark
      {"1\xE2\x80\x8B"
       "2\xC2\x85",
       "1\\u200b2\\u0085"},  // zero width, C1
      {forty, forty},
      {forty + "b", forty + "..."},
      {std::string(5 << 20, 'x'), std::string(40, 'x') + "..."},
      {std::string(39, 'a') + "\xC3\xB6"
                              "b",
       std::string(39, 'a') + "\xC3\xB6..."},
      {std::string(39, 'a') + "\\b", std::string(39, 'a') + "\\\\..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(zelk::tool::Shown(c.text), c.shown);
  }
}

// A file holding `bytes`, open for reading; closed and removed at the end.
class InputFile {
 public:
  explicit InputFile(const std::string& bytes) {
    // The file is written and closed before it is opened for reading, so the reader starts at
    // offset 0 of complete contents.
    tooltest::Spit(dir_.File("input"), bytes);
    fd_ = open(dir_.File("input").c_str(), O_RDONLY | O_CLOEXEC);
  }
  // The descriptor closes first; dir_ is destroyed after this body and takes the file with it.
  ~InputFile() { close(fd_); }
  int fd() const { return fd_; }

 private:
  tooltest::Scratch dir_;
  int fd_ = -1;
};

// Drains the descriptor to its end. Next returns false both at the end and on a failure, so the
// empty error afterwards is what tells a full read from a broken one.
std::vector<std::string> AllLines(int fd, size_t* waits = nullptr) {
  std::vector<std::string> lines;
  std::string line, error;
  zelk::tool::LineReader reader(fd, [waits](std::string*) {
    if (waits != nullptr) ++*waits;
    return true;
  });
  while (reader.Next(&line, &error)) lines.push_back(line);
  EXPECT_EQ(error, "");
  return lines;
}

TEST(LineReading, AByteOrderMarkAtTheStartIsSkipped) {
  const std::string mark = "\xEF\xBB\xBF";
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  // A mark alone gives no line, but a mark and a newline give one empty line: the newline makes
  // the line. The first two bytes of a mark without the third are ordinary data and must come out
  // unchanged.
  const std::vector<Case> cases = {
      {mark + "1 2\n3 4", {"1 2", "3 4"}},
      {mark, {}},
      {mark + "\n", {""}},
      {"1 2\n" + mark + "3 4\n", {"1 2", mark + "3 4"}},  // only at the start
      {mark + mark + "1 2", {mark + "1 2"}},              // only one
      {"\xEF\xBB", {"\xEF\xBB"}},                         // a part is data
      {"\xEF\xBB"
       "1 2",
       {"\xEF\xBB"
        "1 2"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zelk::tool::Shown(c.input));
    InputFile file(c.input);
    EXPECT_EQ(AllLines(file.fd()), c.lines);
  }

  // From a pipe, the mark may come a byte at a time.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // The block reader is used directly here to see what each single read hands on. Every piece is
  // written before its Next, so the read finds data and does not block.
  zelk::tool::BlockReader reader(ends[0]);
  std::string block, error;
  // The literals are split after \xBF because a hexadecimal escape would otherwise take the
  // following 1 as another digit.
  for (const char* piece : {"\xEF", "\xBB",
                            "\xBF"
                            "1 2\n",
                            "3"}) {
    ASSERT_EQ(write(ends[1], piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
    EXPECT_TRUE(reader.Next(&block, &error)) << error;
    // The first two bytes may begin a mark, so they are held back and the block is empty though
    // Next returns true. The third byte completes the mark, which is dropped, and the rest of that
    // piece comes out. The last piece, "3", is held as an unfinished line.
    if (piece[0] == '\xBF') {
      EXPECT_EQ(block, "1 2\n");
    } else {
      EXPECT_EQ(block, "");
    }
  }
  // Closing the write end lets the reader see the end of input: it first hands over the held "3",
  // then returns false with no error.
  close(ends[1]);
  EXPECT_TRUE(reader.Next(&block, &error));
  EXPECT_EQ(block, "3");
  EXPECT_FALSE(reader.Next(&block, &error));
  EXPECT_EQ(error, "");
  close(ends[0]);
}

// A line past the limit keeps its first kMaxLineBytes + 1 bytes, which the
// parser then calls too long, and loses the rest: nothing held grows with
// it, and the lines after it keep their numbers.
TEST(LineReading, ALongLineIsCutAndWhatIsHeldStaysBounded) {
  // More than three full reads, so the middle of the line arrives in blocks that contain no
  // newline at all.
  const size_t huge = 3 * zelk::tool::BlockReader::kReadSize + 17;
  const std::string input = "1 2\n" + std::string(huge, 'x') + "\n3 4\n" + std::string(5000, 'y') +
                            " 1\n" + std::string(kMaxLineBytes, '#') + "\n" +
                            std::string(huge, 'z') + "\n\n5 6";
  {
    InputFile file(input);
    const std::vector<std::string> lines = AllLines(file.fd());
    // Fatal, because the checks below index up to lines[7].
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "1 2");
    EXPECT_EQ(lines[1], std::string(kMaxLineBytes + 1, 'x'));
    EXPECT_EQ(lines[2], "3 4");
    // This line has 5002 bytes, only a little past the limit, and just its start is compared: the
    // test does not settle whether the tail was dropped.
    EXPECT_EQ(lines[3].substr(0, kMaxLineBytes + 1), std::string(kMaxLineBytes + 1, 'y'));
    EXPECT_EQ(lines[4], std::string(kMaxLineBytes, '#'));
    EXPECT_EQ(lines[5], std::string(kMaxLineBytes + 1, 'z'));
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "5 6");
    // The run of # signs is exactly at the limit and so counts as a comment; the cut lines carry
    // one byte more, which is enough for the parser to refuse them.
    const std::vector<PointLine> kinds = {PointLine::kPoint, PointLine::kBad,  PointLine::kPoint,
                                          PointLine::kBad,   PointLine::kNone, PointLine::kBad,
                                          PointLine::kNone,  PointLine::kPoint};
    for (size_t i = 0; i < lines.size(); ++i) {
      Point point;
      std::string why;
      EXPECT_EQ(zelk::tool::ParsePointLine(lines[i], &point, &why), kinds[i]) << i << ": " << why;
    }
  }
  // A block is at most one read and the start of one line.
  InputFile file(std::string(10 << 20, 'w') + "\n1 2\n" + std::string(10 << 20, 'v'));
  zelk::tool::BlockReader reader(file.fd());
  std::string block, all, error;
  size_t largest = 0;
  while (reader.Next(&block, &error)) {
    largest = std::max(largest, block.size());
    all += block;
  }
  EXPECT_EQ(error, "");
  // One read, plus a line start of kMaxLineBytes + 1 bytes and a newline. The two 10 MiB lines
  // would break this bound if the reader gathered them whole.
  EXPECT_LE(largest, zelk::tool::BlockReader::kReadSize + kMaxLineBytes + 2);
  // The final line of v has no newline in the input, yet a cut line is handed on with one.
  EXPECT_EQ(all, std::string(kMaxLineBytes + 1, 'w') + "\n1 2\n" +
                     std::string(kMaxLineBytes + 1, 'v') + "\n");
}

// Lines that come in pieces are put together, and the caller's hook runs
// before every read.
TEST(LineReading, LinesInPiecesAreJoined) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // The breaks fall inside lines, right after a newline and before an empty line; the last piece
  // has no newline, so "7 8" is complete only at the end of input.
  std::vector<std::string> pieces = {"1", " 2\n3 ", "4\n\n", "5 6\n7", " 8"};
  size_t next = 0;
  // Each wait sends the next piece, so that each read finds just that one.
  zelk::tool::LineReader reader(ends[0], [&](std::string*) {
    if (next < pieces.size()) {
      // Writer and reader share one thread. This works because the pieces are far smaller than a
      // pipe's buffer, so the write returns before the read starts.
      EXPECT_EQ(write(ends[1], pieces[next].data(), pieces[next].size()),
                static_cast<ssize_t>(pieces[next].size()));
      ++next;
    } else if (ends[1] >= 0) {
      // Without this close the next read would wait for ever. Setting -1 keeps a further call of
      // the hook from closing the descriptor twice.
      close(ends[1]);
      ends[1] = -1;
    }
    return true;
  });
  std::vector<std::string> lines;
  std::string line, error;
  while (reader.Next(&line, &error)) lines.push_back(line);
  EXPECT_EQ(error, "");
  EXPECT_EQ(lines, (std::vector<std::string>{"1 2", "3 4", "", "5 6", "7 8"}));
  // Shows that the hook ran often enough to send every piece.
  EXPECT_EQ(next, pieces.size());
  close(ends[0]);
}

}  // namespace
