// Pro and extended vibrator natives called from many attached threads while
// both vibrator services are killed and restarted over and over. Every call
// must come back with the service's answer or the native's failure value, and
// nothing may crash or race; once the services stay up, the next call of
// every kind reaches its service again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_vibrators.h"
#include "jvm_threads.h"
#include "platform/host/host_control.h"

using namespace zelk::test;
namespace host = zelk::host;

namespace {

constexpr const char* kVib = "com/android/server/vibrator/ZelkVibratorServiceImpl";
constexpr uint32_t kLength = 40;

// One kind of call: what it answers when its service took the call, and
// what when it did not (void natives answer 0 either way).
struct Kind {
  const char* name;
  const char* sig;
  jlong served;
  jlong failed;
};

const Kind kKinds[] = {
    {"vibratorProVibrate", "(IJIJ)J", kLength, -1},
    {"vibratorProGameVibrate", "(IJ)J", kLength, -1},
    {"vibratorProIsSupportAmplitudeControl", "()Z", 1, 0},
    {"vibratorProSetAmplitude", "(I)V", 0, 0},
    {"vibratorExtPerformEffect", "(JI)J", kLength, -1},
    {"vibratorExtVibrate", "(IJIJ)J", kLength, -1},
    {"vibratorExtGameVibrate", "(IJ)J", kLength, -1},
    {"vibratorExtIsSupportAmplitudeControl", "()Z", 1, 0},
    {"vibratorExtExists", "()Z", 1, 0},
    {"vibratorExtSetAmplitude", "(I)V", 0, 0},
    {"vibratorExtOn", "(J)V", 0, 0},
};
constexpr int kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

struct Calls {
  jobject self = instanceOf(kVib);
  std::vector<jmethodID> ids;
  Calls() {
    for (const Kind& k : kKinds) ids.push_back(methodOf(kVib, k.name, k.sig));
  }

  // Call kind `kind` with valid arguments; the answer widened to jlong.
  jlong make(JNIEnv* e, int kind, int n) const {
    jmethodID id = ids[kind];
    switch (kind) {
      case 0:
      case 5:
        return e->CallLongMethod(self, id, jint{1 + n % 7}, jlong{100}, jint{9}, jlong{0});
      case 1:
      case 6:
        return e->CallLongMethod(self, id, jint{1 + n % 7}, jlong{0});
      case 2:
      case 7:
      case 8:
        return e->CallBooleanMethod(self, id);
      case 3:
      case 9:
        e->CallVoidMethod(self, id, jint{n % 256});
        return 0;
      case 4:
        return e->CallLongMethod(self, id, jlong{1 + n % 7}, jint{9});
      default:
        e->CallVoidMethod(self, id, jlong{n});
        return 0;
    }
  }
};

int serviceCalls(FakeVibPro& pro, FakeVibExt& ext) {
  return static_cast<int>(pro.record.calls().size()) + ext.calls.load();
}

TEST(VibratorNativesConcurrency, CallsFromManyThreadsAreAllAnsweredWhileTheServicesRestart) {
  host::resetServices();
  host::clearLog();
  auto pro = std::make_shared<FakeVibPro>();
  auto ext = std::make_shared<FakeVibExt>();
  pro->effectLength = kLength;
  ext->effectLength = kLength;
  host::registerService<IVib_Pro>(pro);
  host::registerService<IVibrator_Ext>(ext);
  const Calls calls;
  for (int kind = 0; kind < kKindCount; ++kind) {
    ASSERT_NE(calls.ids[kind], nullptr) << kKinds[kind].name;
  }
  // Every extended handle finds the service at its first use: one that found
  // none would stay unavailable for the rest of the process.
  JNIEnv* e = env();
  for (int kind = 0; kind < kKindCount; ++kind) {
    EXPECT_EQ(calls.make(e, kind, 0), kKinds[kind].served) << kKinds[kind].name;
    EXPECT_EQ(takeException(), "");
  }

  constexpr int kWorkers = 8;
  constexpr int kCallsEach = 440;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, served{0}, odd{0}, exceptions{0};

  // Not attached: it only touches the host registry.
  std::thread killer([&] {
    int round = 0;
    while (!done.load()) {
      const char* victim = (round++ % 2) ? IVib_Pro::descriptor : IVibrator_Ext::descriptor;
      host::killService(victim);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      host::restartService(victim);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  runAttached(kWorkers, [&](JNIEnv* e, int worker) {
    for (int n = 0; n < kCallsEach; ++n) {
      const int kind = (n + worker) % kKindCount;
      const jlong r = calls.make(e, kind, n);
      if (e->ExceptionCheck()) {
        e->ExceptionClear();
        exceptions++;
        continue;
      }
      answered++;
      if (r == kKinds[kind].served && r != kKinds[kind].failed) {
        served++;
      } else if (r != kKinds[kind].failed) {
        odd++;
      }
    }
  });
  done = true;
  killer.join();

  EXPECT_EQ(answered.load(), kWorkers * kCallsEach);
  EXPECT_EQ(exceptions.load(), 0);
  EXPECT_EQ(odd.load(), 0) << "an answer that is neither the service's nor the failure value";
  EXPECT_GT(served.load(), 0);

  // Services up and left alone: every kind of call reaches its service again
  // and gets its answer.
  for (int kind = 0; kind < kKindCount; ++kind) {
    const int before = serviceCalls(*pro, *ext);
    EXPECT_EQ(calls.make(e, kind, 1), kKinds[kind].served) << kKinds[kind].name;
    EXPECT_EQ(takeException(), "");
    EXPECT_EQ(serviceCalls(*pro, *ext), before + 1) << kKinds[kind].name;
  }
  host::resetServices();
}

}  // namespace
