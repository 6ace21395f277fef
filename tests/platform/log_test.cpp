// The host log: liblog's stderr lines filtered by ANDROID_LOG_TAGS as logcat
// reads a filter, every line kept in the capture (unless ZELK_LOG_CAPTURE=0).
// The filter is read once per process, so CTest runs this binary once per
// setting, with the setting in the environment.
#include "platform/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/host_control.h"

namespace {

// What reaches stderr while `body` runs.
template <typename Body>
std::string stderrOf(Body body) {
  std::string path = ::testing::TempDir() + "/log_test_" + std::to_string(getpid());
  fflush(stderr);
  int saved = dup(2);
  FILE* file = fopen(path.c_str(), "w+");
  dup2(fileno(file), 2);
  body();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path.c_str());
  return text.str();
}

// Lines of every priority under two tags.
void logAll() {
  for (const char* tag : {"A", "B"}) {
    __android_log_print(ANDROID_LOG_DEBUG, tag, "debug %s", tag);
    __android_log_print(ANDROID_LOG_INFO, tag, "info %s", tag);
    __android_log_print(ANDROID_LOG_WARN, tag, "warn %s", tag);
    __android_log_print(ANDROID_LOG_ERROR, tag, "error %s", tag);
    __android_log_print(ANDROID_LOG_FATAL, tag, "fatal %s", tag);  // does not stop the process
  }
}

// liblog's host lines ("tag P MM-DD hh:mm:ss pid tid text") as "P/tag: text";
// any other line as it is.
std::vector<std::string> shownLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag, prio, date, time, pid, tid, rest;
    if (fields >> tag >> prio >> date >> time >> pid >> tid && prio.size() == 1) {
      std::getline(fields, rest);
      out.push_back(prio + "/" + tag + ":" + rest);
    } else {
      out.push_back(line);
    }
  }
  return out;
}

TEST(HostLog, StderrFollowsTheTagFilterAndTheCaptureKeepsEverything) {
  const char* setting = getenv("ANDROID_LOG_TAGS");
  const char* expected = getenv("ZELK_EXPECT_SHOWN");  // "|"-separated "P/tag: text"
  ASSERT_NE(expected, nullptr) << "run through CTest";
  zelk::host::clearLog();
  std::vector<std::string> shown = shownLines(stderrOf(logAll));
  std::vector<std::string> want;
  std::stringstream list(expected);
  std::string item;
  while (std::getline(list, item, '|')) {
    if (!item.empty()) want.push_back(item);
  }
  EXPECT_EQ(shown, want) << "ANDROID_LOG_TAGS=" << (setting ? setting : "(unset)");

  const char* capture = getenv("ZELK_LOG_CAPTURE");
  const size_t kept = zelk::host::logLines().size();
  EXPECT_EQ(kept, capture && std::string(capture) == "0" ? 0u : 10u);
}

TEST(HostLog, CaptureKeepsPriorityTagAndExactMessage) {
  const char* capture = getenv("ZELK_LOG_CAPTURE");
  if (capture && std::string(capture) == "0") GTEST_SKIP() << "capture is off";
  zelk::host::clearLog();
  stderrOf([] { __android_log_print(ANDROID_LOG_INFO, nullptr, "OpenDB %s\n", "/x"); });
  auto lines = zelk::host::logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, ANDROID_LOG_INFO);
  EXPECT_EQ(lines[0].tag, "");
  EXPECT_EQ(lines[0].message, "OpenDB /x\n");
}

// With the capture off, liblog formats only what the filter can show: lines
// below the lowest priority any of its rules lets through are dropped before
// formatting, as a device drops lines below its log level.
TEST(HostLog, WithoutCaptureLinesNoRuleShowsAreNotFormatted) {
  const char* lowest = getenv("ZELK_EXPECT_FORMATTED_FROM");  // priority letter, S for none
  if (lowest == nullptr) GTEST_SKIP() << "capture is on: every line is formatted";
  const std::string letters = "VDIWEFS";
  const int from = ANDROID_LOG_VERBOSE + static_cast<int>(letters.find(lowest[0]));
  for (int prio = ANDROID_LOG_VERBOSE; prio <= ANDROID_LOG_FATAL; ++prio) {
    EXPECT_EQ(__android_log_is_loggable(prio, "Z", ANDROID_LOG_VERBOSE) != 0, prio >= from)
        << "priority " << prio;
  }
}

}  // namespace
