// SAR power natives through the Java class, against sysfs stand-in files in a
// temporary device root.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "descriptors.h"
#include "jvm_harness.h"
#include "platform/host/host_control.h"

using namespace zelk::test;
namespace host = zelk::host;
namespace fs = std::filesystem;

namespace {

constexpr const char* kClass = "com/zelk/services/sarpower/ZelkSarPowerStateService";
constexpr const char* kTag = "_Z_SAR_POWER-JNI";
constexpr int kError = 6;

class SarPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sarpower_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    node_ = root_ / "sys/class/sarpower/sar-power";
    fs::create_directories(node_);
    setenv("ZELK_DEVICE_ROOT", root_.c_str(), 1);
    host::clearLog();
  }
  void TearDown() override {
    // Every descriptor the natives opened is closed again before they return.
    EXPECT_EQ(descriptorsUnderRoot(), 0);
    unsetenv("ZELK_DEVICE_ROOT");
    fs::remove_all(root_);
  }

  std::string enablePath() const { return (node_ / "enable").string(); }
  std::string statePath() const { return (node_ / "state").string(); }

  static void putFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string fileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Open descriptors of this process that refer to something in the root.
  int descriptorsUnderRoot() const { return descriptorsWithTargetPrefix(root_.string() + "/"); }

  jint enable(jint value) {
    return call<jint>(kClass, "nativeHandleSarPowerEnable", "(I)I", value);
  }
  jint state() { return call<jint>(kClass, "nativeInitSarPowerState", "()I"); }

  // The only line under the tag, at error priority.
  std::string onlyErrorLine() const {
    std::string found;
    int lines = 0;
    for (const host::LogLine& line : host::logLines()) {
      if (line.tag != kTag) continue;
      ++lines;
      EXPECT_EQ(line.priority, kError) << line.message;
      found = line.message;
    }
    EXPECT_EQ(lines, 1);
    return found;
  }

  fs::path root_;
  fs::path node_;
};

// The file is opened write-only and nothing else: the byte goes over the
// first byte of what the file held, which is neither cut off nor appended to.
TEST_F(SarPowerTest, EnableWritesExactlyOneByteOneOnlyForOne) {
  const struct {
    jint value;
    const char* before;
    const char* after;
  } cases[] = {{1, "", "1"},       {0, "", "0"},      {2, "", "0"},        {-1, "", "0"},
               {INT_MIN, "", "0"}, {1, "0\n", "1\n"}, {0, "1xyz", "0xyz"}, {2, "1", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " over \"" + c.before + "\"");
    putFile(enablePath(), c.before);
    EXPECT_EQ(enable(c.value), 1);
    EXPECT_EQ(fileContent(enablePath()), c.after);
  }
  EXPECT_TRUE(host::logMessages(kTag).empty());
}

TEST_F(SarPowerTest, StateIsTheFirstByteAsADigitElseZero) {
  const struct {
    const char* content;
    jint state;
  } cases[] = {{"1\n", 1}, {"12", 1}, {"0", 0},  {"9", 9}, {"7x", 7},
               {"x", 0},   {"", 0},   {"-1", 0}, {" 3", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    host::clearLog();
    putFile(statePath(), c.content);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(onlyErrorLine(), "RF detect state = " + std::to_string(c.state));
  }
}

TEST_F(SarPowerTest, AbsentNodeGivesMinusOneAndLogsEachOwnPath) {
  fs::remove_all(root_ / "sys");
  EXPECT_EQ(enable(1), -1);
  EXPECT_EQ(onlyErrorLine(), "open file " + enablePath() + " error\n");
  host::clearLog();
  EXPECT_EQ(state(), -1);
  EXPECT_EQ(onlyErrorLine(), "open file " + statePath() + " error\n");
  EXPECT_FALSE(fs::exists(enablePath()));
}

// A directory cannot be opened for writing (not even by root).
TEST_F(SarPowerTest, UnwritableEnableNodeGivesMinusOne) {
  fs::create_directory(enablePath());
  EXPECT_EQ(enable(0), -1);
  EXPECT_EQ(onlyErrorLine(), "open file " + enablePath() + " error\n");
}

TEST_F(SarPowerTest, FailedWriteLogsTheJavaValueAndGivesMinusOne) {
  fs::create_symlink("/dev/full", enablePath());
  EXPECT_EQ(enable(2), -1);
  EXPECT_EQ(onlyErrorLine(), "write file " + enablePath() + " value 2 error\n");
}

// A directory opens for reading but its read fails.
TEST_F(SarPowerTest, FailedReadLogsTheErrorTextAndGivesMinusOne) {
  fs::create_directory(statePath());
  EXPECT_EQ(state(), -1);
  EXPECT_EQ(onlyErrorLine(), "reade file " + statePath() + " error Is a directory \n");
}

}  // namespace
