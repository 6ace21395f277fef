// Host log: the library logs through Debian's liblog, whose host build
// writes each line to stderr as "tag P MM-DD hh:mm:ss pid tid text". This
// file installs the logger liblog hands every line to: it keeps each line in
// an in-process capture, and passes to liblog's stderr logger the lines that
// ANDROID_LOG_TAGS lets through ("*:w", "tag:d *:e", ...; read with liblog's
// own filter parser, the one logcat uses, since liblog's host build reads no
// setting of its own). ZELK_LOG_CAPTURE=0 turns the capture off (benchmarks):
// liblog is then told the lowest priority the filter shows, so a line below
// it is not even formatted.
#include "platform/log.h"

#include <log/logprint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/host_control.h"

namespace {

// Bounds the capture for long runs (benchmarks log on every query); tests
// clear it far more often than this.
constexpr size_t kCaptureLimit = 1 << 16;

// The lowest priority `filter` shows under any tag: each tag its setting
// names, and one it does not name.
int lowestShown(AndroidLogFormat* filter, const char* setting) {
  std::vector<std::string> tags;
  std::string unnamed = "~";
  std::istringstream words(setting);
  std::string word;
  while (words >> word) {
    tags.push_back(word.substr(0, word.find(':')));
    unnamed += tags.back();
  }
  tags.push_back(unnamed);
  for (int prio = ANDROID_LOG_VERBOSE; prio <= ANDROID_LOG_FATAL; ++prio) {
    for (const std::string& tag : tags) {
      if (android_log_shouldPrintLine(filter, tag.c_str(), static_cast<android_LogPriority>(prio)))
        return prio;
    }
  }
  return ANDROID_LOG_SILENT;
}

struct LogState {
  LogState() {
    const char* setting = getenv("ANDROID_LOG_TAGS");
    if (setting != nullptr && android_log_addFilterString(filter, setting) != 0) {
      // liblog's parser stops at the first word it cannot read; the words
      // before it apply.
      fprintf(stderr,
              "ANDROID_LOG_TAGS=\"%s\": not a log filter (tag:P ..., P one of v d i w e f s);"
              " the words before the first bad one apply\n",
              setting);
    }
    const char* captureSetting = getenv("ZELK_LOG_CAPTURE");
    capturing = captureSetting == nullptr || strcmp(captureSetting, "0") != 0;
  }

  std::mutex lock;
  AndroidLogFormat* const filter = android_log_format_new();  // kept to process exit
  bool capturing = true;
  std::deque<zelk::host::LogLine> capture;
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: logging may run at exit
  return *s;
}

void hostLogger(const __android_logger_data* data, const char* message) {
  LogState& s = state();
  const char* tag = data->tag != nullptr ? data->tag : "";
  if (android_log_shouldPrintLine(s.filter, tag, static_cast<android_LogPriority>(data->priority)))
    __android_log_stderr_logger(data, message);
  if (!s.capturing) return;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.capture.size() >= kCaptureLimit) s.capture.pop_front();
  s.capture.push_back({data->priority, tag, message});
}

// Installed when the platform layer loads, before the library's own
// initialisers run and before any test logs.
struct Install {
  Install() {
    LogState& s = state();
    // A null tag reaches the logger as liblog's default tag, the program's
    // name unless set: made empty, a line logged without tag stays
    // recognisable as one.
    __android_log_set_default_tag("");
    __android_log_set_minimum_priority(
        s.capturing
            ? ANDROID_LOG_VERBOSE
            : lowestShown(s.filter, getenv("ANDROID_LOG_TAGS") ? getenv("ANDROID_LOG_TAGS") : ""));
    __android_log_set_logger(hostLogger);
  }
} gInstall;

}  // namespace

namespace zelk::host {

std::vector<LogLine> logLines() {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return std::vector<LogLine>(s.capture.begin(), s.capture.end());
}

std::vector<std::string> logMessages(const std::string& tag) {
  std::vector<std::string> out;
  for (const LogLine& line : logLines()) {
    if (line.tag == tag) out.push_back(line.message);
  }
  return out;
}

void clearLog() {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.capture.clear();
}

}  // namespace zelk::host
