// Host log: lines go to stderr in logcat's brief form ("D/tag(pid): text"),
// filtered the way host tools read ANDROID_LOG_TAGS ("*:w", "tag:d *:e", ...),
// and every line, filtered or not, is kept in an in-process capture.
// ZELK_LOG_CAPTURE=0 turns the capture off (benchmarks): a line filtered out
// is then not even formatted, as on the device.
#include "platform/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/host/host_control.h"

namespace {

// Bounds the capture for long runs (benchmarks log on every query); tests
// clear it far more often than this.
constexpr size_t kCaptureLimit = 1 << 16;

struct LogFilter {
  int defaultPriority = ANDROID_LOG_VERBOSE;
  std::map<std::string, int> tagPriority;
};

int priorityFromLetter(char c) {
  switch (c) {
    case 'v':
    case 'V':
      return ANDROID_LOG_VERBOSE;
    case 'd':
    case 'D':
      return ANDROID_LOG_DEBUG;
    case 'i':
    case 'I':
      return ANDROID_LOG_INFO;
    case 'w':
    case 'W':
      return ANDROID_LOG_WARN;
    case 'e':
    case 'E':
      return ANDROID_LOG_ERROR;
    case 'f':
    case 'F':
      return ANDROID_LOG_FATAL;
    case 's':
    case 'S':
      return ANDROID_LOG_SILENT;
    default:
      return -1;
  }
}

char letterFromPriority(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

LogFilter parseFilter(const char* tags) {
  LogFilter filter;
  if (tags == nullptr) return filter;
  std::istringstream in(tags);
  std::string word;
  while (in >> word) {
    std::string tag = word;
    int prio = ANDROID_LOG_VERBOSE;
    size_t colon = word.rfind(':');
    if (colon != std::string::npos) {
      tag = word.substr(0, colon);
      if (colon + 1 < word.size()) {
        int p = priorityFromLetter(word[colon + 1]);
        if (p < 0) continue;  // not a priority letter: ignore the word
        prio = p;
      }
    }
    if (tag == "*") {
      filter.defaultPriority = prio;
    } else {
      filter.tagPriority[tag] = prio;
    }
  }
  return filter;
}

bool captureWanted() {
  const char* setting = getenv("ZELK_LOG_CAPTURE");
  return setting == nullptr || strcmp(setting, "0") != 0;
}

struct LogState {
  std::mutex lock;
  LogFilter filter = parseFilter(getenv("ANDROID_LOG_TAGS"));
  const bool capturing = captureWanted();
  std::deque<zelk::host::LogLine> capture;
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: logging may run at exit
  return *s;
}

// Whether a line of this priority and tag reaches stderr.
bool shown(const LogState& s, int prio, const std::string& tag) {
  auto it = s.filter.tagPriority.find(tag);
  int minimum = it != s.filter.tagPriority.end() ? it->second : s.filter.defaultPriority;
  return prio >= minimum && minimum != ANDROID_LOG_SILENT;
}

// Whether the line needs formatting at all.
bool wanted(int prio, const char* tag) {
  LogState& s = state();
  return s.capturing || shown(s, prio, tag ? tag : "");
}

void writeLine(int prio, const char* tag, const char* text) {
  std::string tagStr = tag ? tag : "";
  std::string message = text;
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (shown(s, prio, tagStr)) {
    std::string shown = message;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    fprintf(stderr, "%c/%s(%5d): %s\n", letterFromPriority(prio), tagStr.c_str(),
            static_cast<int>(getpid()), shown.c_str());
  }
  if (!s.capturing) return;
  if (s.capture.size() >= kCaptureLimit) s.capture.pop_front();
  s.capture.push_back({prio, std::move(tagStr), std::move(message)});
}

std::string formatV(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&big[0], big.size(), fmt, ap);
  big.resize(n);
  return big;
}

}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  if (!wanted(prio, tag)) return 0;
  va_list ap;
  va_start(ap, fmt);
  std::string text = formatV(fmt, ap);
  va_end(ap);
  writeLine(prio, tag, text.c_str());
  return 1;
}

extern "C" void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
  std::string text;
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    text = formatV(fmt, ap);
    va_end(ap);
  } else if (cond != nullptr) {
    text = std::string("Assertion failed: ") + cond;
  } else {
    text = "Unspecified assertion failed";
  }
  writeLine(ANDROID_LOG_FATAL, tag, text.c_str());
  fflush(stderr);
  abort();
}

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
