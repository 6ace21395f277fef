// Touchscreen natives, called through the Java class in a real VM, against a
// fake touchscreen HAL in the host service registry.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "jvm_harness.h"
#include "platform/hal/IQelts.h"
#include "platform/host/host_control.h"

using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::vendor::zelk::hardware::qelts::V1_0::IQelts;
using namespace zelk::test;
namespace host = zelk::host;

namespace {

// Calls the touchscreen natives through their Java class and compares what they return with what a
// fake HAL recorded, how often the service was looked up and which lines were logged. The fixture
// resets the service registry and clears the log before each test; a test that wants a HAL
// registers one with startHal(). The natives keep their service handle between calls, so the
// lookup count shows whether a call reused the handle or had to connect again. One table of names
// and signatures drives the two tests that sweep over many natives with default arguments.
constexpr const char* kClass = "com/zelk/services/touchscreen/TouchScreenService";
// logged() filters by this tag, so it must equal the tag the natives log under. With a wrong tag
// the checks for an empty log would pass without testing anything.
constexpr const char* kTag = "_Z_touchscreenjni";

// Answers every operation with `answer`, or with its own code when
// answerWithCode is set: 100 × (operation order) + the argument, so a test
// sees which operation got which value.
class FakeQelts : public IQelts {
 public:
  int32_t answer = 0;
  bool answerWithCode = false;
  bool failCalls = false;  // fail every operation (not ping) in transport
  // Holds the calls in order of arrival, failed ones included. ping is not overridden here, so it
  // leaves no entry.
  std::vector<std::pair<std::string, int32_t>> calls;
  std::vector<uint8_t> appName;

  // Records first and answers second, so a call that fails in transport still shows in calls. With
  // answerWithCode set, dclickEnable(2) answers 100 * 4 + 2 = 402.
  Return<int32_t> reply(const char* op, int order, int32_t arg) {
    calls.emplace_back(op, arg);
    if (failCalls) return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED);
    return answerWithCode ? 100 * order + arg : answer;
  }

  Return<int32_t> gestureSwitch(int32_t v) override { return reply("gestureSwitch", 1, v); }
  Return<int32_t> gestureSwitchExport(int32_t v) override {
    return reply("gestureSwitchExport", 2, v);
  }
  // An operation without a parameter records 0, so its code is the bare 300.
  Return<int32_t> sensorRxTx() override { return reply("sensorRxTx", 3, 0); }
  Return<int32_t> dclickEnable(int32_t v) override { return reply("dclickEnable", 4, v); }
  Return<int32_t> edgeSuppressSwitch(int32_t v) override {
    return reply("edgeSuppressSwitch", 5, v);
  }
  Return<int32_t> gestureSignSwitch(int32_t v) override { return reply("gestureSignSwitch", 6, v); }
  Return<int32_t> gestureLetterSwitch(int32_t v) override {
    return reply("gestureLetterSwitch", 7, v);
  }
  Return<int32_t> lcdStateSet(int32_t v) override { return reply("lcdStateSet", 8, v); }
  Return<int32_t> dclickSimulateSwitch(int32_t v) override {
    return reply("dclickSimulateSwitch", 9, v);
  }
  Return<int32_t> glovesModeSwitch(int32_t v) override { return reply("glovesModeSwitch", 10, v); }
  Return<int32_t> callingSwitch(int32_t v) override { return reply("callingSwitch", 11, v); }
  Return<int32_t> dclickSwitch(int32_t v) override { return reply("dclickSwitch", 12, v); }
  Return<int32_t> swipeWakeupSwitch(int32_t v) override {
    return reply("swipeWakeupSwitch", 13, v);
  }
  Return<int32_t> getDriverIcName() override { return reply("getDriverIcName", 14, 0); }
  Return<int32_t> setAppName(const hidl_vec<uint8_t>& name) override {
    // Copies the bytes so that a test can compare them after the call has returned. Only the
    // length goes into calls, which makes the code 1500 + size.
    appName.assign(name.begin(), name.end());
    return reply("setAppName", 15, static_cast<int32_t>(name.size()));
  }
  Return<int32_t> setFingerGestureSwitch(int32_t v) override {
    return reply("setFingerGestureSwitch", 16, v);
  }
};

class TouchScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kills whatever instance the library's handle still holds, so every test
    // starts with a handle whose next ping fails.
    host::resetServices();
    // Must come before the first native call of a test, because the tests compare whole lists and
    // exact counts of messages.
    host::clearLog();
  }
  // Keeps this test's fake from staying registered for whatever runs next in the same process.
  void TearDown() override { host::resetServices(); }

  // The returned pointer and the registry share one object, so a test can still change the answers
  // after registration.
  std::shared_ptr<FakeQelts> startHal() {
    auto hal = std::make_shared<FakeQelts>();
    host::registerService<IQelts>(hal);
    return hal;
  }
  // Counts from the last registry reset, not from the last clearLog(); the reconnect test relies
  // on that difference.
  int lookups() { return host::lookupCount(IQelts::descriptor); }
  std::vector<std::string> logged() { return host::logMessages(kTag); }

  // Fits only natives with the signature (I)I; others go through call<> with their own signature.
  jint callInt(const char* method, jint v) { return call<jint>(kClass, method, "(I)I", v); }
};

// The sig field is a JNI signature. callWithDefaults() parses it to fill the arguments and to
// choose the JNI call, so it must match the Java declaration exactly.
struct Native {
  const char* name;
  const char* sig;
};

// Every method of the class's table, in registration order.
const Native kNatives[] = {
    {"nativeInit", "()V"},
    {"nativeTouchScreenDclickEnable", "(I)I"},
    {"nativeTouchScreenLcdStateSet", "(I)I"},
    {"nativeTouchScreenDclickSimulateSwitch", "(I)I"},
    {"nativeTouchScreenGlovesModeSwitch", "(I)I"},
    {"nativeCallingSwitch", "(I)I"},
    {"nativeTouchDclickSwitch", "(I)I"},
    {"nativeTouchSwipeWakeupSwitch", "(I)I"},
    {"nativeTouchGestureSignSwitch", "(I)I"},
    {"nativeTouchGestureLetterSwitch", "(I)I"},
    {"nativeTouchGestureSwitch", "(I)I"},
    {"nativeTouchGestureSwitchexport", "(I)I"},
    {"nativeSensorRxTx", "()I"},
    {"nativeGetDriverICName", "()I"},
    {"nativeTouchScreenEdgeSuppressSwitch", "(I)I"},
    {"nativeUdgSetThreshold", "(I)I"},
    {"nativeUdgWriteIndex", "(I)I"},
    {"nativeUdgWriteSignature", "([B)I"},
    {"nativeUdgSetgestureEnable", "(I)I"},
    {"nativeUdgSetEnroll", "(I)I"},
    {"nativeUdgSetEnable", "(I)I"},
    {"nativeUdgSetMode", "(I)I"},
    {"nativeUdgGetAttn", "()I"},
    {"nativeUdgGetThreshold", "()I"},
    {"nativeUdgGetScore", "()I"},
    {"nativeUdgReadIndex", "()I"},
    {"nativeUdgReadSignature", "([B)I"},
    {"nativeUdgReadDetection", "()B"},
    {"nativeUdgGetMaxSigLength", "()I"},
    {"nativeUdgGetMaxNumberSigs", "()I"},
    {"nativeUdgGetgestureEnable", "()I"},
    {"nativeUdgGetCoordinates", "([B)I"},
    {"nativeUdgGetGesturePoints", "([B)I"},
    {"nativeUdgGetGesturePointsLength", "()I"},
    {"nativeUdgGetMatchScore", "([B[B)I"},
    {"nativeUdgSetEngineEnable", "(I)I"},
    {"nativeUdgSetDetectionEnable", "(I)I"},
    {"nativeUdgSetRegistrationEnable", "(I)I"},
    {"nativeUdgSetRegistrationBegin", "(I)I"},
    {"nativeUdgWriteTemplateIndex", "(C)I"},
    {"nativeUdgSetTemplateValid", "(I)I"},
    {"nativeUdgClearTemplate", "()I"},
    {"nativeUdgReadDetectionIndex", "()I"},
    {"nativeUdgGetDetectionScore", "()I"},
    {"nativeUdgGetRegistrationStatus", "()I"},
    {"nativeUdgGetTemplateSize", "()I"},
    {"nativeUdgReadTemplateMaxIndex", "()I"},
    {"nativeUdgReadTemplateDetection", "()I"},
    {"nativeUdgReadTemplateValid", "()I"},
    {"nativeUdgGetTraceSize", "()I"},
    {"nativeUdgGetTraceData", "([I[I[B)I"},
    {"nativeUdgGetTemplateData", "([F[F[B)I"},
    {"nativeUdgWriteTemplateData", "([F[F[B)I"},
    {"nativeSetAppName", "([B)I"},
    {"nativeSetFingerGestureSwitch", "(I)I"},
};

// Calls a native with zero / null arguments through JNI's jvalue form; returns
// the answer widened to jint (-1000 for a void method).
jint callWithDefaults(const Native& n, jbyteArray emptyArray) {
  JNIEnv* e = env();
  // This finds the Java declaration only. A declared method whose native is not bound still gets
  // an id and throws when it is called.
  jmethodID id = e->GetMethodID(findClass(kClass), n.name, n.sig);
  EXPECT_NE(id, nullptr) << n.name;
  if (id == nullptr) {
    // A failed GetMethodID leaves an exception pending, which must be cleared before further JNI
    // calls. The -1000 returned next also fails the callers' comparison with -1.
    e->ExceptionClear();
    return -1000;
  }
  // Three slots fit the longest parameter lists in the table, such as ([F[F[B)I.
  jvalue args[3]{};
  // Byte-array parameters get an empty array (the app-name native reads it).
  std::string params(n.sig + 1, std::string(n.sig).find(')') - 1);
  int index = 0;
  // i walks characters while index counts parameters. For "[F[F[B" the array branch skips each
  // element type, so index takes 0, 1 and 2, and the empty array lands in args[2] while the two
  // float arrays stay null. An object type such as Ljava/lang/String; would be miscounted; the
  // table has none.
  for (size_t i = 0; i < params.size(); ++i, ++index) {
    if (params[i] == '[') {
      ++i;
      if (params[i] == 'B') args[index].l = emptyArray;
    }
  }
  jobject self = instanceOf(kClass);
  // The last character is the whole return type, since the table's methods return void, byte or
  // int.
  char ret = std::string(n.sig).back();
  jint answer = -1000;
  // The JNI call function has to match the declared return type, so a new return type in the table
  // needs its own case here.
  switch (ret) {
    case 'V':
      e->CallVoidMethodA(self, id, args);
      break;
    case 'B':
      // Widening keeps the sign: a byte of 0xFF becomes the jint -1, so callers can compare byte
      // and int natives alike.
      answer = e->CallByteMethodA(self, id, args);
      break;
    default:
      answer = e->CallIntMethodA(self, id, args);
      break;
  }
  // The result is dropped on purpose of the check alone: ExceptionCheck does not clear anything,
  // so a pending exception is still there for the caller's takeException().
  e->ExceptionCheck();
  return answer;
}

TEST_F(TouchScreenTest, EveryNativeIsBoundAndAnswersMinusOneWithoutHal) {
  LocalFrame frame;
  jbyteArray empty = newBytes({});
  // Guards the table itself: a row lost in an edit would otherwise just go untested.
  ASSERT_EQ(sizeof(kNatives) / sizeof(kNatives[0]), 55u);
  for (const Native& n : kNatives) {
    jint answer = callWithDefaults(n, empty);
    EXPECT_EQ(takeException(), "") << n.name;  // an unbound native throws UnsatisfiedLinkError
    // nativeInit is void and yields the placeholder -1000, so only its exception check counts.
    if (std::string(n.sig).back() != 'V') {
      EXPECT_EQ(answer, -1) << n.name;
    }
  }
}

// A failed lookup is not remembered. Each call tries again and logs one line, so two calls give
// two lookups and two messages.
TEST_F(TouchScreenTest, WithoutHalEveryLiveCallLooksUpAgainAndLogs) {
  EXPECT_EQ(callInt("nativeTouchScreenGlovesModeSwitch", 1), -1);
  EXPECT_EQ(lookups(), 1);
  EXPECT_EQ(logged(), std::vector<std::string>{"qelts service reassociate"});
  EXPECT_EQ(callInt("nativeTouchScreenGlovesModeSwitch", 1), -1);
  EXPECT_EQ(lookups(), 2);
  EXPECT_EQ(logged().size(), 2u);
}

TEST_F(TouchScreenTest, EachRowReachesItsOperationWithTheValueAndReturnsItsAnswer) {
  auto hal = startHal();
  hal->answerWithCode = true;
  struct Row {
    const char* method;
    const char* op;
    int order;
  };
  const Row rows[] = {
      {"nativeTouchScreenDclickEnable", "dclickEnable", 4},
      {"nativeTouchScreenLcdStateSet", "lcdStateSet", 8},
      {"nativeTouchScreenDclickSimulateSwitch", "dclickSimulateSwitch", 9},
      {"nativeTouchScreenGlovesModeSwitch", "glovesModeSwitch", 10},
      {"nativeCallingSwitch", "callingSwitch", 11},
      {"nativeTouchDclickSwitch", "dclickSwitch", 12},
      {"nativeTouchSwipeWakeupSwitch", "swipeWakeupSwitch", 13},
      {"nativeTouchGestureSignSwitch", "gestureSignSwitch", 6},
      {"nativeTouchGestureLetterSwitch", "gestureLetterSwitch", 7},
      {"nativeTouchScreenEdgeSuppressSwitch", "edgeSuppressSwitch", 5},
      {"nativeSetFingerGestureSwitch", "setFingerGestureSwitch", 16},
  };
  // Incremented before use, so the rows get 2 to 12. The first expects 402 and the last 1612; a
  // value left over from the previous row would not match.
  int value = 1;
  for (const Row& row : rows) {
    // Leaves just this row's call in the list, so the size check also catches a native that calls
    // the HAL twice.
    hal->calls.clear();
    ++value;
    EXPECT_EQ(callInt(row.method, value), 100 * row.order + value) << row.method;
    // Has to be an ASSERT, because the next lines read calls[0], which does not exist in an empty
    // list.
    ASSERT_EQ(hal->calls.size(), 1u) << row.method;
    EXPECT_EQ(hal->calls[0].first, row.op);
    EXPECT_EQ(hal->calls[0].second, value);
  }
  EXPECT_EQ(call<jint>(kClass, "nativeSensorRxTx", "()I"), 300);
  EXPECT_EQ(call<jint>(kClass, "nativeGetDriverICName", "()I"), 1400);
  // One lookup at the first call; every later call found the handle alive.
  EXPECT_EQ(lookups(), 1);
  EXPECT_EQ(logged().size(), 1u);
}

TEST_F(TouchScreenTest, GestureSwitchesReachTheHalButAlwaysAnswerMinusOne) {
  auto hal = startHal();
  // With 0 as the HAL's answer, a result of -1 can only come from the native itself. The sign
  // switch below passes the 0 through and serves as the contrast.
  hal->answer = 0;
  EXPECT_EQ(callInt("nativeTouchGestureSwitch", 1), -1);
  EXPECT_EQ(callInt("nativeTouchGestureSwitchexport", 1), -1);
  EXPECT_EQ(callInt("nativeTouchGestureSignSwitch", 1), 0);
  std::vector<std::pair<std::string, int32_t>> expected = {
      {"gestureSwitch", 1}, {"gestureSwitchExport", 1}, {"gestureSignSwitch", 1}};
  EXPECT_EQ(hal->calls, expected);
}

TEST_F(TouchScreenTest, DeadHalIsReconnectedByTheNextCall) {
  auto hal = startHal();
  hal->answer = 7;
  EXPECT_EQ(callInt("nativeTouchDclickSwitch", 1), 7);
  // Drops the message of the first connection, so the two counted at the end belong to the failed
  // call and the reconnecting one.
  host::clearLog();
  host::killService(IQelts::descriptor);
  EXPECT_EQ(callInt("nativeTouchDclickSwitch", 1), -1);  // ping fails, lookup finds nothing
  host::restartService(IQelts::descriptor);
  EXPECT_EQ(callInt("nativeTouchDclickSwitch", 1), 7);  // empty handle, lookup finds the new one
  EXPECT_EQ(callInt("nativeTouchDclickSwitch", 1), 7);  // new handle answers its ping
  // One lookup each for the first connection, the call while the service was dead and the call
  // after the restart; the fourth call adds none.
  EXPECT_EQ(lookups(), 3);
  EXPECT_EQ(logged().size(), 2u);
}

TEST_F(TouchScreenTest, NativeInitWithoutHalLeavesTheHandleEmptyAndLogsNothing) {
  call<void>(kClass, "nativeInit", "()V");
  // nativeInit does its own lookup but, unlike the other natives that connect, logs nothing, even
  // when it finds no service.
  EXPECT_EQ(lookups(), 1);
  EXPECT_TRUE(logged().empty());
  auto hal = startHal();
  hal->answer = 3;
  EXPECT_EQ(callInt("nativeCallingSwitch", 0), 3);
  // The second lookup shows that the empty handle left by nativeInit does not block a later
  // connection.
  EXPECT_EQ(lookups(), 2);
  EXPECT_EQ(logged(), std::vector<std::string>{"qelts service reassociate"});
}

TEST_F(TouchScreenTest, NativeInitConnectsSoTheNextCallNeedsNoLookup) {
  auto hal = startHal();
  call<void>(kClass, "nativeInit", "()V");
  // The 0 is the fake's default answer; without a connection it would be -1.
  EXPECT_EQ(callInt("nativeCallingSwitch", 0), 0);
  EXPECT_EQ(lookups(), 1);
  EXPECT_TRUE(logged().empty());
}

TEST_F(TouchScreenTest, TransportFailureAfterAPassedPingAnswersMinusOne) {
  auto hal = startHal();
  // Affects the operations but not ping, so the handle passes its check and the failure comes from
  // the operation itself.
  hal->failCalls = true;
  EXPECT_EQ(callInt("nativeTouchScreenLcdStateSet", 1), -1);
  EXPECT_EQ(call<jint>(kClass, "nativeSensorRxTx", "()I"), -1);
  // Two natives, two recorded calls: a transport failure is not retried.
  EXPECT_EQ(hal->calls.size(), 2u);
}

// The native answers -22 with the exception pending; the VM then delivers the
// exception to the caller and the value is never seen.
TEST_F(TouchScreenTest, NullAppNameThrowsNullPointerExceptionWithoutLookup) {
  call<jint>(kClass, "nativeSetAppName", "([B)I", static_cast<jbyteArray>(nullptr));
  EXPECT_EQ(takeException(), "java.lang.NullPointerException");
  // No lookup means the null array is rejected before the service handle is examined.
  EXPECT_EQ(lookups(), 0);
  EXPECT_TRUE(logged().empty());
}

TEST_F(TouchScreenTest, AppNameArraysReachTheHalWhole) {
  auto hal = startHal();
  hal->answerWithCode = true;
  // Covers the empty array and both sides of 1024: a copy cut off at 1024 bytes would pass at 1024
  // and fail at 1025.
  for (size_t size : {0u, 1u, 1024u, 1025u, 4096u}) {
    LocalFrame frame;
    std::vector<uint8_t> bytes(size);
    // Gives 3, 10, 17 and so on. As 7 is odd, the pattern repeats only after 256 bytes, so most
    // shifted or reordered copies show up.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    // Stale bytes that the call must replace. Without them the size 0 case would pass even if
    // setAppName never arrived.
    hal->appName.assign(3, 0xEE);
    EXPECT_EQ(call<jint>(kClass, "nativeSetAppName", "([B)I", newBytes(bytes)),
              1500 + static_cast<jint>(size));
    EXPECT_EQ(hal->appName, bytes) << size;
    EXPECT_EQ(takeException(), "");
  }
}

TEST_F(TouchScreenTest, AppNameWithoutHalAnswersMinusOneAfterOneLookup) {
  LocalFrame frame;
  EXPECT_EQ(call<jint>(kClass, "nativeSetAppName", "([B)I", newBytes({'a', 'b'})), -1);
  EXPECT_EQ(lookups(), 1);
  EXPECT_EQ(logged(), std::vector<std::string>{"qelts service reassociate"});
}

TEST_F(TouchScreenTest, UserDefinedGesturesNeverTouchTheHal) {
  // A HAL is present here, so an answer of -1 cannot be explained by a missing service.
  auto hal = startHal();
  LocalFrame frame;
  jbyteArray empty = newBytes({});
  for (const Native& n : kNatives) {
    // rfind with position 0 can match only at the start of the name, which makes this a prefix
    // test.
    if (std::string(n.name).rfind("nativeUdg", 0) != 0) continue;
    EXPECT_EQ(callWithDefaults(n, empty), -1) << n.name;
  }
  // Checks the byte as the Java method returns it, without the widening in callWithDefaults().
  EXPECT_EQ(call<jbyte>(kClass, "nativeUdgReadDetection", "()B"), static_cast<jbyte>(0xFF));
  EXPECT_EQ(lookups(), 0);
  EXPECT_TRUE(hal->calls.empty());
  EXPECT_TRUE(logged().empty());
}

}  // namespace
