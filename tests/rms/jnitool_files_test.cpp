// JniTool's writeFile and readFile through the Java class, on temporary
// files.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "descriptors.h"
#include "jvm_harness.h"
#include "platform/host/host_control.h"

using namespace zelk::test;
namespace host = zelk::host;
namespace fs = std::filesystem;

namespace {

// Checks that a write changes just the leading bytes of an existing file, that a read returns at
// most 4096 bytes as a valid Java string, and what failures return and log. The fixture gives each
// test a new temporary directory and a cleared log; a test fills a file, calls the native through
// the small wrappers, then compares the result, the file and the captured warnings. Teardown looks
// for descriptors left open in that directory and for a pending Java exception before it removes
// the directory.
constexpr const char* kClass = "com/zelk/services/rms/util/JniTool";
constexpr const char* kTag = "JNITool";
constexpr int kWarning = 5;

class JniToolFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/jnitool_files_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    host::clearLog();
  }
  void TearDown() override {
    // Counted here so that a descriptor left open on a file in the directory fails the test that
    // leaked it, whichever path through the native that test took.
    EXPECT_EQ(descriptorsUnderDir(), 0);
    EXPECT_EQ(takeException(), "");
    fs::remove_all(dir_);
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  static void putFile(const std::string& p, const std::string& content) {
    // Truncation matters because the loops reuse one file name: without it a shorter content would
    // keep the tail of the previous case.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string fileContent(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The trailing slash limits the match to files inside the directory; a sibling whose name merely
  // begins the same way is not counted.
  int descriptorsUnderDir() const { return descriptorsWithTargetPrefix(dir_.string() + "/"); }

  jint writeFile(jstring p, jstring v) {
    return call<jint>(kClass, "writeFile", "(Ljava/lang/String;Ljava/lang/String;)I", p, v);
  }
  jint writeFile(const std::string& p, const std::string& v) {
    LocalFrame frame;
    return writeFile(newString(p.c_str()), newString(v.c_str()));
  }
  std::optional<std::string> readFile(jstring p) {
    LocalFrame frame;
    // The Java string is converted while the local frame is still open, so the result does not
    // depend on a reference that the frame releases.
    return stringOf(call<jstring>(kClass, "readFile", "(Ljava/lang/String;)Ljava/lang/String;", p));
  }
  std::optional<std::string> readFile(const std::string& p) {
    LocalFrame frame;
    return readFile(newString(p.c_str()));
  }

  // The string read as UTF-16 code units, so repaired bytes show as the VM
  // holds them.
  std::optional<std::u16string> readFileUnits(const std::string& p) {
    LocalFrame frame;
    auto s = call<jstring>(kClass, "readFile", "(Ljava/lang/String;)Ljava/lang/String;",
                           newString(p.c_str()));
    // A null result has no length to ask for, so it has to be turned into nullopt before the
    // string calls below.
    if (s == nullptr) return std::nullopt;
    // The length is in UTF-16 units, so a character outside the basic plane takes two: U+1F600
    // comes back as D83D DE00.
    std::u16string units(static_cast<size_t>(env()->GetStringLength(s)), u'\0');
    env()->GetStringRegion(s, 0, static_cast<jsize>(units.size()),
                           reinterpret_cast<jchar*>(units.data()));
    return units;
  }

  // Every line logged since the last clear, all under the tag at warning.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const host::LogLine& line : host::logLines()) {
      EXPECT_EQ(line.tag, kTag);
      EXPECT_EQ(line.priority, kWarning);
      out.push_back(line.message);
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(JniToolFilesTest, WriteFileOverwritesTheStartWithoutTruncating) {
  // Each row holds the value, the byte count returned and the content left behind. Three bytes
  // over ten leave "3456789" in place, an empty value returns 0 and changes nothing, and twelve
  // bytes make the file longer.
  const struct {
    const char* value;
    jint written;
    const char* after;
  } cases[] = {
      {"abc", 3, "abc3456789"}, {"", 0, "0123456789"}, {"ABCDEFGHIJKL", 12, "ABCDEFGHIJKL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Refilled for each row, as the native leaves old bytes in place and a previous row would
    // otherwise show through.
    putFile(path("node"), "0123456789");
    EXPECT_EQ(writeFile(path("node"), c.value), c.written);
    EXPECT_EQ(fileContent(path("node")), c.after);
  }
  EXPECT_TRUE(warnings().empty());
}

// The VM's modified UTF-8, no terminator: U+0000 as C0 80, U+00E9 as C3 A9.
TEST_F(JniToolFilesTest, WriteFileWritesTheModifiedUtf8Bytes) {
  putFile(path("node"), "");
  LocalFrame frame;
  const jchar chars[] = {'a', 0, 0xE9};
  // The count is in bytes, not characters: one for 'a', two for U+0000 and two for U+00E9 make 5.
  EXPECT_EQ(writeFile(newString(path("node").c_str()), env()->NewString(chars, 3)), 5);
  EXPECT_EQ(fileContent(path("node")), "a\xC0\x80\xC3\xA9");
}

TEST_F(JniToolFilesTest, WriteFileDoesNotCreateAMissingFile) {
  EXPECT_EQ(writeFile(path("absent"), "1"), -1);
  EXPECT_FALSE(fs::exists(path("absent")));
  EXPECT_EQ(warnings(), std::vector<std::string>{"Unable to open " + path("absent") +
                                                 ": No such file or directory\n"});
}

TEST_F(JniToolFilesTest, WriteFileFailedWriteGivesMinusOneSilently) {
  // Opening /dev/full succeeds and writing to it fails with a full-device error, which reaches the
  // write failure without the open failure that would log.
  EXPECT_EQ(writeFile("/dev/full", "1"), -1);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(JniToolFilesTest, NullArgumentsGiveFailureWithoutTouchingFiles) {
  putFile(path("node"), "0123");
  LocalFrame frame;
  EXPECT_EQ(writeFile(nullptr, newString("1")), -1);
  // The -1 tells a null value apart from an empty string, which would return 0 and leave the file
  // just as unchanged.
  EXPECT_EQ(writeFile(newString(path("node").c_str()), nullptr), -1);
  EXPECT_EQ(writeFile(nullptr, nullptr), -1);
  EXPECT_EQ(readFile(static_cast<jstring>(nullptr)), std::nullopt);
  EXPECT_EQ(fileContent(path("node")), "0123");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(JniToolFilesTest, ReadFileGivesTheFirst4096BytesUntrimmed) {
  std::string pattern;
  // The repeating alphabet makes a shifted or wrongly cut read visible: the last byte kept, at
  // index 4095, is 'n' because 4095 % 26 is 13.
  for (int i = 0; i < 5000; ++i) pattern.push_back(static_cast<char>('a' + i % 26));
  // The "exact" row fills the limit without passing it. The "zero" row needs the explicit length 5
  // to get its NUL into the file, and shows that the Java string ends at that NUL.
  const struct {
    const char* name;
    std::string content;
    std::string read;
  } cases[] = {
      {"digits", "123\n", "123\n"},
      {"long", pattern, pattern.substr(0, 4096)},
      {"exact", pattern.substr(0, 4096), pattern.substr(0, 4096)},
      {"zero", std::string("ab\0cd", 5), "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putFile(path(c.name), c.content);
    EXPECT_EQ(readFile(path(c.name)), c.read);
  }
  EXPECT_TRUE(warnings().empty());
}

// Modified UTF-8 goes through as it is; anything else comes back repaired:
// a four-byte sequence as its surrogate pair, U+FFFD for each byte that does
// not start a well-formed sequence, and nothing after it lost.
TEST_F(JniToolFilesTest, ReadFileGivesBytesThatAreNotModifiedUtf8Repaired) {
  // Filler that places a sequence against the 4096-byte limit. After 4094 letters just two bytes
  // of a three-byte character are read, giving two U+FFFD; after 4093 letters all three fit and
  // the character survives.
  const std::string as(4096, 'a');
  const std::u16string units(4096, u'a');
  // Some literals are split in two because a hex escape takes in every hex digit that follows, so
  // a letter such as 'a' or 'A' would become part of it. The overlong rows hold values written in
  // more bytes than they need, such as C1 81 for 'A', and F4 90 80 80 would be 0x110000, one past
  // the last code point.
  const struct {
    const char* name;
    std::string content;
    std::u16string read;
  } cases[] = {
      {"stray bytes",
       "\xFF\x80"
       "a\xC3\n",
       u"\uFFFD\uFFFDa\uFFFD\n"},
      {"two and three bytes", "h\xC3\xA9 \xE2\x82\xAC\n", u"h\u00E9 \u20AC\n"},
      {"modified zero", "a\xC0\x80z", std::u16string(u"a\0z", 3)},
      {"surrogates in three bytes", "\xED\xA0\xBD\xED\xB8\x80", u"\xD83D\xDE00"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"four bytes highest", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"four bytes among stray", "x\xF0\x9F\x98\x80\xFFy", u"x\xD83D\xDE00\uFFFDy"},
      {"overlong two bytes", "\xC1\x81", u"\uFFFD\uFFFD"},
      {"overlong zero", "\xC0\x81", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"broken three bytes",
       "\xE2\x82"
       "A",
       u"\uFFFD\uFFFDA"},
      {"stray then zero", std::string("\xFF\0\xFF", 3), u"\uFFFD"},
      {"three bytes cut by the read", as.substr(0, 4094) + "\xE2\x82\xAC",
       units.substr(0, 4094) + u"\uFFFD\uFFFD"},
      {"four bytes cut by the read", as.substr(0, 4093) + "\xF0\x9F\x98\x80",
       units.substr(0, 4093) + u"\uFFFD\uFFFD\uFFFD"},
      {"three bytes ending the read",
       as.substr(0, 4093) + "\xE2\x82\xAC"
                            "bc",
       units.substr(0, 4093) + u"\u20AC"},
      {"four bytes ending the read",
       as.substr(0, 4092) + "\xF0\x9F\x98\x80"
                            "bc",
       units.substr(0, 4092) + u"\xD83D\xDE00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putFile(path("node"), c.content);
    EXPECT_EQ(readFileUnits(path("node")), c.read);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(JniToolFilesTest, ReadFileNothingToReadGivesNullAndLogs) {
  putFile(path("empty"), "");
  fs::create_directory(path("dir"));  // opens, but its read fails
  EXPECT_EQ(readFile(path("empty")), std::nullopt);
  EXPECT_EQ(readFile(path("dir")), std::nullopt);
  EXPECT_EQ(readFile(path("absent")), std::nullopt);
  // In call order. A failed read is reported with the same "Empty" text as a file with no bytes,
  // without a newline, while a failed open adds the system's reason and a newline.
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "Empty " + path("empty"),
                            "Empty " + path("dir"),
                            "Unable to open " + path("absent") + ": No such file or directory\n",
                        }));
}

}  // namespace
