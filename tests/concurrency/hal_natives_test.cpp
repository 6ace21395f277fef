// Touchscreen and capacitive key natives called from many attached threads
// while their HAL services are killed and restarted over and over. Every call
// must come back, with the HAL's answer or -1, and nothing may crash; once the
// services stay up, the next call of every kind gets the HAL's answer again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "jvm_threads.h"
#include "platform/hal/ICapacityKey.h"
#include "platform/hal/IQelts.h"
#include "platform/host/host_control.h"

using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::zelk::hardware::capacity_key::V1_0::ICapacityKey;
using ::vendor::zelk::hardware::qelts::V1_0::IQelts;
using namespace zelk::test;
namespace host = zelk::host;

namespace {

constexpr int32_t kAnswer = 42;
constexpr const char* kTouch = "com/zelk/services/touchscreen/TouchScreenService";
constexpr const char* kKey = "com/zelk/services/capacitykey/CapacityKeyService";

class AnsweringQelts : public IQelts {
 public:
  std::atomic<int> calls{0};
  Return<int32_t> reply() {
    calls++;
    return kAnswer;
  }
  Return<int32_t> gestureSwitch(int32_t) override { return reply(); }
  Return<int32_t> gestureSwitchExport(int32_t) override { return reply(); }
  Return<int32_t> sensorRxTx() override { return reply(); }
  Return<int32_t> dclickEnable(int32_t) override { return reply(); }
  Return<int32_t> edgeSuppressSwitch(int32_t) override { return reply(); }
  Return<int32_t> gestureSignSwitch(int32_t) override { return reply(); }
  Return<int32_t> gestureLetterSwitch(int32_t) override { return reply(); }
  Return<int32_t> lcdStateSet(int32_t) override { return reply(); }
  Return<int32_t> dclickSimulateSwitch(int32_t) override { return reply(); }
  Return<int32_t> glovesModeSwitch(int32_t) override { return reply(); }
  Return<int32_t> callingSwitch(int32_t) override { return reply(); }
  Return<int32_t> dclickSwitch(int32_t) override { return reply(); }
  Return<int32_t> swipeWakeupSwitch(int32_t) override { return reply(); }
  Return<int32_t> getDriverIcName() override { return reply(); }
  Return<int32_t> setAppName(const hidl_vec<uint8_t>&) override { return reply(); }
  Return<int32_t> setFingerGestureSwitch(int32_t) override { return reply(); }
};

class AnsweringCapacityKey : public ICapacityKey {
 public:
  std::atomic<int> calls{0};
  Return<int32_t> setSensitivity(int32_t, int32_t) override {
    calls++;
    return kAnswer;
  }
  Return<int32_t> setServiceState(const hidl_vec<uint8_t>&) override {
    calls++;
    return kAnswer;
  }
};

// The calls the workers make. Each answers kAnswer when the HAL is there,
// except the sensitivity call, which drops the HAL's answer and always
// answers -1.
struct Calls {
  jobject touch = instanceOf(kTouch);
  jobject key = instanceOf(kKey);
  jmethodID gloves = methodOf(kTouch, "nativeTouchScreenGlovesModeSwitch", "(I)I");
  jmethodID rxtx = methodOf(kTouch, "nativeSensorRxTx", "()I");
  jmethodID appName = methodOf(kTouch, "nativeSetAppName", "([B)I");
  jmethodID sensitivity = methodOf(kKey, "nativeCapacityKeySetSensitivity", "(II)I");
  jmethodID state = methodOf(kKey, "nativeSetServiceState", "([B)I");

  // Call number `n` of one worker: cycles through the five natives.
  jint make(JNIEnv* e, int n, jbyteArray bytes) const {
    switch (n % 5) {
      case 0:
        return e->CallIntMethod(touch, gloves, n);
      case 1:
        return e->CallIntMethod(touch, rxtx);
      case 2:
        return e->CallIntMethod(touch, appName, bytes);
      case 3:
        return e->CallIntMethod(key, sensitivity, n, n + 1);
      default:
        return e->CallIntMethod(key, state, bytes);
    }
  }
};

TEST(HalNativesConcurrency, CallsFromManyThreadsAreAllAnsweredWhileTheHalsDieAndRestart) {
  host::resetServices();
  host::clearLog();
  auto qelts = std::make_shared<AnsweringQelts>();
  auto key = std::make_shared<AnsweringCapacityKey>();
  host::registerService<IQelts>(qelts);
  host::registerService<ICapacityKey>(key);
  const Calls calls;
  ASSERT_NE(calls.gloves, nullptr);
  ASSERT_NE(calls.state, nullptr);

  constexpr int kWorkers = 8;
  constexpr int kCallsEach = 400;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, halAnswers{0}, unavailable{0}, odd{0};
  std::atomic<int> exceptions{0};

  // The killer thread is not attached: it only touches the host registry.
  std::thread killer([&] {
    int round = 0;
    while (!done.load()) {
      const char* victim = (round++ % 2) ? ICapacityKey::descriptor : IQelts::descriptor;
      host::killService(victim);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      host::restartService(victim);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  runAttached(kWorkers, [&](JNIEnv* e, int worker) {
    jbyte raw[3] = {1, 2, static_cast<jbyte>(worker)};
    jbyteArray bytes = e->NewByteArray(3);
    e->SetByteArrayRegion(bytes, 0, 3, raw);
    for (int n = 0; n < kCallsEach; ++n) {
      jint r = calls.make(e, n, bytes);
      if (e->ExceptionCheck()) {
        e->ExceptionClear();
        exceptions++;
        continue;
      }
      answered++;
      if (r == kAnswer)
        halAnswers++;
      else if (r == -1)
        unavailable++;
      else
        odd++;
    }
    e->DeleteLocalRef(bytes);
  });
  done = true;
  killer.join();

  EXPECT_EQ(answered.load(), kWorkers * kCallsEach);
  EXPECT_EQ(exceptions.load(), 0);
  EXPECT_EQ(odd.load(), 0) << "an answer that is neither the HAL's nor -1";
  EXPECT_GT(halAnswers.load(), 0);
  EXPECT_GE(qelts->calls.load() + key->calls.load(), halAnswers.load())
      << "every HAL answer came from a HAL call";

  // Services up and left alone: every kind of call reaches the HAL again.
  JNIEnv* e = env();
  LocalFrame frame;
  jbyteArray bytes = newBytes({9});
  for (int n = 0; n < 5; ++n) {
    const int before = qelts->calls.load() + key->calls.load();
    EXPECT_EQ(calls.make(e, n, bytes), n == 3 ? -1 : kAnswer) << "call kind " << n;
    EXPECT_EQ(qelts->calls.load() + key->calls.load(), before + 1) << "call kind " << n;
    EXPECT_EQ(takeException(), "");
  }
  host::resetServices();
}

}  // namespace
