// The icon packer as a user runs it: packed images come back byte for byte
// through the decoder and through its own unpack; errors are one line on
// stderr, a non-zero exit and no output file.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "IconDecoder.h"
#include "icon_fixtures.h"

using namespace icontest;

namespace {

// Names come in readdir order, which is unspecified, so callers sort them before comparing. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// Decodes without running the tool, so a fault shared by its pack and unpack cannot hide. The
// bytes are copied out before the image is discarded. A failed decode gives nullopt, which differs
// from an image of zero bytes.
std::optional<Bytes> decodeDirectly(const Bytes& container) {
  android::Data* input = android::newDataView(container.data(), container.size());
  android::Data* image = android::decodeContainer(input, android::IconLog());
  std::optional<Bytes> out;
  if (image != nullptr) out = Bytes(image->data, image->data + image->length);
  android::discardData(image);
  android::discardData(input);
  return out;
}

class IconpackTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  // The listings below do not include this stderr file, so they hold only if runIconpack has
  // removed it by the time it returns.
  ToolRun run(const std::vector<std::string>& args) {
    return runIconpack(args, dir.file("stderr"));
  }
};

TEST_F(IconpackTest, PackedImagesComeBackWhole) {
  ASSERT_FALSE(dir.path().empty());
  Bytes png = makePng(6);
  Bytes largest(0xFFFF);
  // The i >> 8 term makes successive 256-byte blocks differ: byte 0 is 0, while byte 256 is 33536
  // + 1, or 1 once cut to eight bits.
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  // Besides a real PNG: no bytes at all, an image that is itself just the container marker, and
  // the longest size two length bytes can hold.
  for (const Bytes& image : {png, Bytes{}, Bytes{0x13, 0x14}, largest}) {
    writeFile(dir.file("in"), image);
    ToolRun packed = run({"pack", dir.file("in"), dir.file("icon")});
    ASSERT_EQ(packed.exitCode, 0) << packed.stderrText;
    EXPECT_EQ(packed.stderrText, "");
    std::optional<Bytes> icon = readFile(dir.file("icon"));
    ASSERT_TRUE(icon);
    // Marker, a 5-byte version-1 header with both lengths the image's size.
    const uint8_t lo = image.size() & 0xFF, hi = image.size() >> 8;
    // Two marker bytes, the header length and five header bytes make 8. Lengths are stored low
    // byte first: the two-byte image gives 13 14 05 01 02 00 02 00.
    ASSERT_EQ(icon->size(), 8 + image.size());
    EXPECT_EQ(Bytes(icon->begin(), icon->begin() + 8), (Bytes{0x13, 0x14, 5, 1, lo, hi, lo, hi}));
    EXPECT_EQ(decodeDirectly(*icon), image);

    ToolRun unpacked = run({"unpack", dir.file("icon"), dir.file("out")});
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.stderrText;
    EXPECT_EQ(readFile(dir.file("out")), image);
  }
  // Only the files named: no temporaries left behind.
  std::vector<std::string> names = filesIn(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"icon", "in", "out"}));
}

TEST_F(IconpackTest, APackedPngIsNotStoredInTheClear) {
  Bytes png = makePng(4);
  writeFile(dir.file("in"), png);
  ASSERT_EQ(run({"pack", dir.file("in"), dir.file("icon")}).exitCode, 0);
  std::optional<Bytes> icon = readFile(dir.file("icon"));
  ASSERT_TRUE(icon);
  // The iterator arithmetic below needs at least the eight bytes before the payload.
  ASSERT_GE(icon->size(), 8u);
  Bytes payload(icon->begin() + 8, icon->end());
  EXPECT_NE(payload, png);
  // Bytes 1 to 3 of a PNG signature are its letters; search returns the end when they are not
  // found.
  EXPECT_EQ(std::search(payload.begin(), payload.end(), png.begin() + 1, png.begin() + 4),
            payload.end());  // "PNG" does not show
}

TEST_F(IconpackTest, UnpackPassesAPlainImageThrough) {
  Bytes png = makePng(3);
  writeFile(dir.file("in"), png);
  ASSERT_EQ(run({"unpack", dir.file("in"), dir.file("out")}).exitCode, 0);
  EXPECT_EQ(readFile(dir.file("out")), png);
}

TEST_F(IconpackTest, FailuresAreOneLineAndLeaveNoOutput) {
  // 65536 bytes, one more than a two-byte length can express.
  writeFile(dir.file("big"), Bytes(0x10000, 0x42));
  // The marker followed by a header length of 0, which leaves no version byte to read.
  writeFile(dir.file("headerless"), {0x13, 0x14, 0x00});
  // The header gives both lengths as 9, but a single payload byte follows.
  writeFile(dir.file("short"), {0x13, 0x14, 0x05, 1, 9, 0, 9, 0, 1});
  // Exit code 2 is for a wrong command line, 1 for a proper command that fails. The text in
  // mentions need only occur somewhere in the line.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string mentions;
  } cases[] = {
      {{}, 2, "no command given (try 'iconpack --help')"},
      {{"pack", dir.file("big")}, 2, "pack takes an input and an output path (try"},
      {{"squash", dir.file("big"), dir.file("out")}, 2, "unknown command squash (try"},
      {{"pack", dir.file("missing"), dir.file("out")}, 1, "No such file"},
      {{"pack", dir.file("big"), dir.file("out")}, 1, "65536 bytes"},
      {{"unpack", dir.file("headerless"), dir.file("out")}, 1, "version read failed"},
      {{"unpack", dir.file("short"), dir.file("out")}, 1, "decode failed"},
      {{"pack", dir.file("short"), dir.path() + "/no/such/dir/out"}, 1, "No such file"},
  };
  for (const Case& c : cases) {
    ToolRun r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.stderrText;
    EXPECT_NE(r.stderrText.find(c.mentions), std::string::npos) << r.stderrText;
    EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1) << r.stderrText;
  }
  // One listing after the loop covers every case, since an output left by any of them would still
  // be here.
  std::vector<std::string> names = filesIn(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"big", "headerless", "short"}));
}

TEST_F(IconpackTest, AFailedRunKeepsAnExistingOutput) {
  writeFile(dir.file("out"), {1, 2, 3});
  // A three-byte header has room for the version and one length, but not for the second.
  writeFile(dir.file("bad"), {0x13, 0x14, 0x03, 1, 2, 0});
  EXPECT_EQ(run({"unpack", dir.file("bad"), dir.file("out")}).exitCode, 1);
  EXPECT_EQ(readFile(dir.file("out")), (Bytes{1, 2, 3}));
}

}  // namespace
