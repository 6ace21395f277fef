// Shared pieces of the vibrator JVM tests: the class, the log tags, the log
// lines of one tag with their priorities, and typed calls of the natives.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "jvm_harness.h"
#include "platform/host/host_control.h"

namespace zelk::test {

constexpr const char* kVibClass = "com/android/server/vibrator/ZelkVibratorServiceImpl";
constexpr const char* kProTag = "_Z_VibratorService.pro";
constexpr const char* kExtTag = "VibratorService_Ext";

// The values are Android's log priorities. The enum is unscoped, so an enumerator converts to the
// int in a Line without a cast.
enum Priority : int { kDebug = 3, kWarn = 5, kError = 6 };

using Line = std::pair<int, std::string>;
using Lines = std::vector<Line>;

// Matches the tag exactly and keeps the log's order. The messages are copied, so the result
// outlives a later clearLog. It reads the whole log, so a test that compares a full list has to
// clear the log just before the step it checks.
inline Lines linesOf(const std::string& tag) {
  Lines out;
  for (const host::LogLine& line : host::logLines()) {
    if (line.tag == tag) out.emplace_back(line.priority, line.message);
  }
  return out;
}

// The first list is taken by value and extended, so the caller's own list is left as it was.
inline Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline jboolean callZ(const char* method) { return call<jboolean>(kVibClass, method, "()Z"); }
inline void callV(const char* method) { call<void>(kVibClass, method, "()V"); }
inline void callIV(const char* method, jint a) { call<void>(kVibClass, method, "(I)V", a); }
inline void callZV(const char* method, jboolean a) { call<void>(kVibClass, method, "(Z)V", a); }

inline jlong extPerformEffect(jlong effect, jint strength) {
  return call<jlong>(kVibClass, "vibratorExtPerformEffect", "(JI)J", effect, strength);
}
inline jlong extVibrate(jint effect, jlong timeoutMs, jint strength, jlong requestTime) {
  return call<jlong>(kVibClass, "vibratorExtVibrate", "(IJIJ)J", effect, timeoutMs, strength,
                     requestTime);
}
inline jlong extGameVibrate(jint effect, jlong requestTime) {
  return call<jlong>(kVibClass, "vibratorExtGameVibrate", "(IJ)J", effect, requestTime);
}
inline void extOn(jlong timeoutMs) { call<void>(kVibClass, "vibratorExtOn", "(J)V", timeoutMs); }

}  // namespace zelk::test
