// Pro and extended vibrator natives through the Java class in a real VM,
// against fake HALs in the host service registry.
//
// The extended natives keep their service handles inside halCall for the life
// of the process. This binary never lets a handle see the extended service
// missing at first use (that scenario has its own binary), and every test
// starts by calling each extended native once, so all nine handles are
// connected to the test's own fake whatever ran before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_vibrators.h"
#include "vibrator_jvm.h"

using namespace zelk::test;
namespace host = zelk::host;

namespace {

// The smallest positive value whose low 32 bits are all zero. Added to a small number it shows
// where a native narrows to 32 bits: k2To32 + 500 becomes 500. The 1 is a jlong before the shift,
// because shifting a 32-bit int by 32 is undefined.
constexpr jlong k2To32 = jlong{1} << 32;
// One such line is expected for each failed attempt that is followed by another. A call makes at
// most three attempts, so a call that never gets through leaves two of them.
const Line kRetry{kError, "Failed to issue command to vibrator HAL. Retrying."};

// A method name with its JNI signature. callWithDefaults reads the signature to build the
// arguments and to pick the JNI call, so it has to be exact.
struct Native {
  const char* name;
  const char* sig;
};

// The class's natives, pro table then extended table.
const Native kNatives[] = {
    {"vibratorProIsSupportAmplitudeControl", "()Z"},
    {"vibratorProSetAmplitude", "(I)V"},
    {"vibratorProSetMountingAmplitude", "(I)V"},
    {"vibratorProVibrate", "(IJIJ)J"},
    {"vibratorProGameVibrate", "(IJ)J"},
    {"vibratorProCancel", "()V"},
    {"vibratorProSupportsExternalControl", "()Z"},
    {"vibratorProSetExternalControl", "(Z)V"},
    {"vibratorProGetWavEffectSizeBytes", "(Ljava/lang/String;)J"},
    {"vibratorProSetTriggerIntensity", "(I)V"},
    {"vibratorProIsEffectNoSupported", "(I)Z"},
    {"vibratorExtExists", "()Z"},
    {"vibratorExtInit", "()V"},
    {"vibratorExtOn", "(J)V"},
    {"vibratorExtCancel", "()V"},
    {"vibratorExtIsSupportAmplitudeControl", "()Z"},
    {"vibratorExtSetAmplitude", "(I)V"},
    {"vibratorExtPerformEffect", "(JI)J"},
    {"vibratorExtVibrate", "(IJIJ)J"},
    {"vibratorExtGameVibrate", "(IJ)J"},
    {"vibratorExtSupportsExternalControl", "()Z"},
    {"vibratorExtSetExternalControl", "(Z)V"},
    {"vibratorExtSetTriggerIntensity", "(I)V"},
};
// Entries 0 to 10 of kNatives are the pro natives and 11 to 22 the extended ones. Loops start or
// stop at this index, so a new pro native has to go in before it and raise it.
constexpr size_t kProNatives = 11;

// Calls a native with zero arguments (a short string for a String); the
// answer widened to jlong, 0 for a void method.
jlong callWithDefaults(const Native& n) {
  JNIEnv* e = env();
  jmethodID id = e->GetMethodID(findClass(kVibClass), n.name, n.sig);
  // A failed GetMethodID leaves a NoSuchMethodError pending. It is cleared first, since few JNI
  // calls are allowed while an exception is pending, and the missing method is then reported as a
  // test failure.
  if (id == nullptr) {
    e->ExceptionClear();
    ADD_FAILURE() << "no method " << n.name;
    return 0;
  }
  LocalFrame frame;
  // Four slots cover the longest signature in the table, (IJIJ)J. They start out zeroed, so a
  // numeric or boolean argument needs no further work.
  jvalue args[4]{};
  const std::string sig = n.sig;
  // Starts after the opening bracket and takes one step per argument. For an object type, i jumps
  // to the closing semicolon, so that the letters of the class name do not count as arguments:
  // "(Ljava/lang/String;)J" fills index 0 and stops. Array types are not parsed, and the table has
  // none.
  for (size_t i = 1, index = 0; sig[i] != ')'; ++i, ++index) {
    if (sig[i] == 'L') {
      args[index].l = newString("default.wav");
      i = sig.find(';', i);
    }
  }
  jobject self = instanceOf(kVibClass);
  jlong answer = 0;
  // The last character of the signature is the return type. After V and Z only J is left in the
  // table, so the default case is the jlong call.
  switch (sig.back()) {
    case 'V':
      e->CallVoidMethodA(self, id, args);
      break;
    case 'Z':
      answer = e->CallBooleanMethodA(self, id, args);
      break;
    default:
      answer = e->CallLongMethodA(self, id, args);
      break;
  }
  // This looks at a pending exception without clearing it, so a caller can still collect it with
  // takeException.
  e->ExceptionCheck();
  return answer;
}

// Gives each test fresh fakes for both services, a fixed clock, an empty log and extended handles
// that are already connected. What a test then sees in the records, the log and extLookups comes
// from its own steps.
class VibratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is emptied before the new fakes go in. With the clock at 1000, a request time
    // of 975 gives the "cost: 25 ms" that the expected log lines contain.
    host::resetServices();
    host::setElapsedRealtime(1000);
    pro = std::make_shared<FakeVibPro>();
    host::registerService<IVib_Pro>(pro);
    ext = std::make_shared<FakeVibExt>();
    host::registerService<IVibrator_Ext>(ext);
    // Connects every extended handle to this test's fake.
    for (size_t i = kProNatives; i < sizeof(kNatives) / sizeof(kNatives[0]); ++i) {
      // Handles outlive a test, so one may still refer to the previous test's fake. The call here
      // uses up that failure and its retry; otherwise the retry line would turn up in the log of
      // whichever test used the handle first.
      callWithDefaults(kNatives[i]);
    }
    // The three perform-type natives turn away the zero arguments of the loop above before they
    // reach their handle. They are called again with an effect of 1, and a nonzero timeout for
    // vibrate, so that their handles connect too.
    extVibrate(1, 1, 0, 0);
    extPerformEffect(1, 0);
    extGameVibrate(1, 0);
    // Wipes the traces of connecting, so it has to come after the last of those calls. The number
    // of lookups so far becomes the base that extLookups subtracts, since earlier connections vary
    // with the tests that ran before.
    ext->record.clear();
    extBase = host::lookupCount(IVibrator_Ext::descriptor);
    host::clearLog();
  }
  void TearDown() override {
    // The registry drops this test's fakes, but the extended handles live on, which is why the
    // next SetUp has to reconnect them.
    host::resetServices();
    host::setElapsedRealtime(std::nullopt);
  }

  // A running count, not set against a base: tests read it before and after a step and compare.
  // extLookups counts from the end of SetUp.
  int proLookups() { return host::lookupCount(IVib_Pro::descriptor); }
  int extLookups() { return host::lookupCount(IVibrator_Ext::descriptor) - extBase; }

  std::shared_ptr<FakeVibPro> pro;
  std::shared_ptr<FakeVibExt> ext;
  int extBase = 0;
};

// ---- Registration --------------------------------------------------------------

TEST_F(VibratorTest, TheClassHoldsAllTwentyThreeNatives) {
  ASSERT_EQ(sizeof(kNatives) / sizeof(kNatives[0]), 23u);
  for (const Native& n : kNatives) {
    // The returned value does not matter here. The call itself is the check, because an unbound
    // native throws when it is called, not when its method is looked up.
    callWithDefaults(n);
    EXPECT_EQ(takeException(), "") << n.name;  // an unbound native throws UnsatisfiedLinkError
  }
  // Each table reaches its own service: every pro native calls the pro HAL;
  // every extended one but the three perform-type natives (zero effect ids
  // are rejected) calls the extended HAL.
  EXPECT_EQ(pro->record.calls().size(), kProNatives);
  // Twelve extended natives less the three perform-type ones. SetUp emptied this record after
  // connecting the handles, so the calls made there are not counted. The exists and init natives
  // count because each sends a ping.
  EXPECT_EQ(ext->record.calls().size(), 9u);
}

// ---- Pro bridge -----------------------------------------------------------------

struct ProCase {
  const char* what;
  std::function<jlong()> run;  // void natives answer 0
  jlong expected;
  // Compared with everything logged under the pro tag during the call, so an extra line fails the
  // case as much as a missing one.
  Lines lines;
};

jlong proVibrate(jint effect, jlong timeoutMs, jint strength, jlong requestTime) {
  return call<jlong>(kVibClass, "vibratorProVibrate", "(IJIJ)J", effect, timeoutMs, strength,
                     requestTime);
}
jlong proGameVibrate(jint effect, jlong requestTime) {
  return call<jlong>(kVibClass, "vibratorProGameVibrate", "(IJ)J", effect, requestTime);
}
jlong proWavSize(const char* name) {
  // The frame covers the local reference made by newString. The answer is a plain number, so
  // nothing that is returned depends on the frame.
  LocalFrame frame;
  return call<jlong>(kVibClass, "vibratorProGetWavEffectSizeBytes", "(Ljava/lang/String;)J",
                     newString(name));
}

TEST_F(VibratorTest, ProWithoutServiceEveryNativeLooksUpAndAnswersItsFailureValue) {
  // Takes out the fake that SetUp registered, so that each lookup below comes back empty.
  host::unregisterService(IVib_Pro::descriptor);
  // Shared by the cases except game vibrate, which logs the same text at error priority and so
  // writes its line out in full.
  const Line null{kDebug, "VibPro Service is NULL"};
  const std::vector<ProCase> cases = {
      {"amp support",
       [] { return jlong{callZ("vibratorProIsSupportAmplitudeControl")}; },
       0,
       {null}},
      {"external support",
       [] { return jlong{callZ("vibratorProSupportsExternalControl")}; },
       0,
       {{kError, "vibratorPro jni support external conctrol"}, null}},
      {"effect support",
       [] { return jlong{call<jboolean>(kVibClass, "vibratorProIsEffectNoSupported", "(I)Z", 5)}; },
       0,
       {{kError, "vibratorPro jni is effect support, 5"}, null}},
      {"amplitude",
       [] {
         // The trace prints the amplitude as an unsigned 32-bit number, so -1 shows as 4294967295,
         // which is 2^32 - 1.
         callIV("vibratorProSetAmplitude", -1);
         return jlong{0};
       },
       0,
       {{kError, "VibPro jni set amplify, (4294967295)"}, null}},
      {"mounting amplitude",
       [] {
         callIV("vibratorProSetMountingAmplitude", 7);
         return jlong{0};
       },
       0,
       {{kError, "VibPro jni set amplify, (7)"}, null}},
      {"external control",
       [] {
         callZV("vibratorProSetExternalControl", JNI_TRUE);
         return jlong{0};
       },
       0,
       {{kError, "VibPro jni set ExternalControl, (1)"}, null}},
      {"trigger",
       [] {
         callIV("vibratorProSetTriggerIntensity", 3);
         return jlong{0};
       },
       0,
       {{kError, "VibPro jni set trigger intensity, gear:, (3)"}, null}},
      {"cancel",
       [] {
         callV("vibratorProCancel");
         return jlong{0};
       },
       0,
       {null}},
      {"vibrate",
       [] { return proVibrate(3, 500, 9, 975); },
       -1,
       {{kDebug, "vibrate called, effect: 3 , timeoutMs: 500 ,strength: 9 ,cost: 25 ms\n"}, null}},
      {"game vibrate",
       [] { return proGameVibrate(4, 975); },
       -1,
       {{kDebug, "game vibrate called,effectID: 4 ,cost: 25 ms\n"},
        {kError, "VibPro Service is NULL"}}},
      {"wav size", [] { return proWavSize("a.wav"); }, -1, {null}},
  };
  ASSERT_EQ(cases.size(), kProNatives);
  for (const ProCase& c : cases) {
    host::clearLog();
    // The difference has to be exactly one: each call looks the service up once, even though the
    // call before it found nothing. An extended handle, in contrast, remembers a service that was
    // absent at its first use.
    int before = proLookups();
    EXPECT_EQ(c.run(), c.expected) << c.what;
    EXPECT_EQ(takeException(), "") << c.what;
    EXPECT_EQ(linesOf(kProTag), c.lines) << c.what;
    EXPECT_EQ(proLookups() - before, 1) << c.what;
  }
}

TEST_F(VibratorTest, ProPassesArgumentsUncheckedAndReturnsTheServiceAnswer) {
  // Both answers are tried, so a native that returned a constant would fail one of the rounds.
  for (bool answer : {true, false}) {
    pro->answer = answer;
    EXPECT_EQ(callZ("vibratorProIsSupportAmplitudeControl"), answer);
    EXPECT_EQ(callZ("vibratorProSupportsExternalControl"), answer);
    EXPECT_EQ(call<jboolean>(kVibClass, "vibratorProIsEffectNoSupported", "(I)Z", -3), answer);
  }
  // Drops the six queries made above, so that the list below holds only the setters and cancel.
  pro->record.clear();
  host::clearLog();
  // The service receives -5 as it is, while the trace prints it unsigned as 4294967291, which is
  // 2^32 - 5. The larger values below, such as 70000, show that nothing is narrowed to 8 or 16
  // bits.
  callIV("vibratorProSetAmplitude", -5);
  callIV("vibratorProSetMountingAmplitude", 70000);
  callIV("vibratorProSetTriggerIntensity", 1000);
  callZV("vibratorProSetExternalControl", JNI_TRUE);
  callZV("vibratorProSetExternalControl", JNI_FALSE);
  callV("vibratorProCancel");
  EXPECT_EQ(pro->record.calls(),
            (std::vector<std::string>{"setAmplitude(-5)", "setMountingAmplitude(70000)",
                                      "setTriggerIntensity(1000)", "setExternalControl(1)",
                                      "setExternalControl(0)", "cancel()"}));
  // Trace lines only: a zero status is not logged.
  EXPECT_EQ(linesOf(kProTag), (Lines{{kError, "VibPro jni set amplify, (4294967291)"},
                                     {kError, "VibPro jni set amplify, (70000)"},
                                     {kError, "VibPro jni set trigger intensity, gear:, (1000)"},
                                     {kError, "VibPro jni set ExternalControl, (1)"},
                                     {kError, "VibPro jni set ExternalControl, (0)"}}));
}

TEST_F(VibratorTest, ProNonzeroStatusIsLoggedAndTheCallerSeesNothingElse) {
  // The same number has to come back in each error line, which shows that the service's own code
  // is logged. The five calls leave nine lines and not ten, because cancel has no trace line at
  // entry.
  pro->status = static_cast<ProStatus>(7);
  callIV("vibratorProSetAmplitude", 1);
  callIV("vibratorProSetMountingAmplitude", 2);
  callZV("vibratorProSetExternalControl", JNI_TRUE);
  callIV("vibratorProSetTriggerIntensity", 3);
  callV("vibratorProCancel");
  EXPECT_EQ(takeException(), "");
  EXPECT_EQ(linesOf(kProTag), (Lines{{kError, "VibPro jni set amplify, (1)"},
                                     {kError, "Failed to set vibrator amplitude (7)."},
                                     {kError, "VibPro jni set amplify, (2)"},
                                     {kError, "Failed to set vibrator amplitude (7)."},
                                     {kError, "VibPro jni set ExternalControl, (1)"},
                                     {kError, "Failed to set vibrator external control (7)."},
                                     {kError, "VibPro jni set trigger intensity, gear:, (3)"},
                                     {kError, "Failed to set vibrator trigger intensity (7)."},
                                     {kError, "Failed to cancel vibrate (7)."}}));
}

// How the service completes an effect, for both effect natives.
struct EffectOutcome {
  const char* what;
  // When false, the status and length of the row never reach the native. The "no callback" row
  // sets BAD_VALUE and 99, yet the answer is 0 and no error is logged.
  bool callCallback;
  ProStatus status;
  // Unsigned, so UINT32_MAX has to come back as 4294967295. A sign-extended length would be -1,
  // which callers could not tell from a failure.
  uint32_t length;
  // Outranks the other fields: the "transport" row has a callback, an OK status and a length of
  // 40, and the answer is still -1.
  bool failTransport;
  jlong expected;
};

const EffectOutcome kProOutcomes[] = {
    {"length", true, ProStatus::OK, 40, false, 40},
    {"no callback", false, ProStatus::BAD_VALUE, 99, false, 0},
    {"longest length", true, ProStatus::OK, UINT32_MAX, false, jlong{UINT32_MAX}},
    {"status", true, ProStatus::BAD_VALUE, 40, false, -1},
    {"transport", true, ProStatus::OK, 40, true, -1},
};

TEST_F(VibratorTest, ProVibrateTruncatesTheTimeoutAndReturnsTheZeroExtendedLength) {
  const Line entry{kDebug,
                   "vibrate called, effect: 3 , timeoutMs: 500 ,strength: 9 ,cost: 25 ms\n"};
  // Each round sets all four fields of the fake again, so no setting carries over from the row
  // before.
  for (const EffectOutcome& o : kProOutcomes) {
    pro->record.clear();
    host::clearLog();
    pro->callCallback = o.callCallback;
    pro->effectStatus = o.status;
    pro->effectLength = o.length;
    pro->failTransport = o.failTransport;
    // The timeout is cut to its low 32 bits before both the trace and the call: 2^32 + 500 appears
    // as 500 in each.
    EXPECT_EQ(proVibrate(3, k2To32 + 500, 9, 975), o.expected) << o.what;
    // Exactly one call is recorded, also in the transport row. The pro bridge does not repeat a
    // failed call, unlike the extended one.
    EXPECT_EQ(pro->record.calls(), std::vector<std::string>{"vibrate(3,500,9)"}) << o.what;
    Lines expected{entry};
    // The branches follow the bridge's own order: a failed transport gives a warning and no status
    // line, and a bad status counts only if the callback delivered it. Its number is 2 in the log.
    if (o.failTransport) {
      expected.push_back({kWarn, "Failed to perform effect : 3"});
    } else if (o.callCallback && o.status != ProStatus::OK) {
      expected.push_back(
          {kError,
           "Failed to perform haptic effect: effect= 3, timeoutMs= 500 strength= 9, error=(2)."});
    }
    EXPECT_EQ(linesOf(kProTag), expected) << o.what;
  }
}

TEST_F(VibratorTest, ProGameVibrateBracketsTheCallAndReturnsTheZeroExtendedLength) {
  for (const EffectOutcome& o : kProOutcomes) {
    pro->record.clear();
    host::clearLog();
    pro->callCallback = o.callCallback;
    pro->effectStatus = o.status;
    pro->effectLength = o.length;
    pro->failTransport = o.failTransport;
    EXPECT_EQ(proGameVibrate(4, 975), o.expected) << o.what;
    EXPECT_EQ(pro->record.calls(), std::vector<std::string>{"gameVibrate(4)"}) << o.what;
    // The start and end lines are expected in each row, including the one where the transport
    // fails, so the end line marks the return of the call and not its success.
    Lines expected{{kDebug, "game vibrate called,effectID: 4 ,cost: 25 ms\n"},
                   {kDebug, "VibPro hidl call start"},
                   {kDebug, "VibPro hidl call end"}};
    if (o.failTransport) {
      expected.push_back({kWarn, "Failed to perform game vibrator effect : 4"});
    } else if (o.callCallback && o.status != ProStatus::OK) {
      expected.push_back({kError, "Failed to perform game vibrator effect: effect= 4, error=(2)."});
    }
    EXPECT_EQ(linesOf(kProTag), expected) << o.what;
  }
}

// The pro bridge checks no effect identifier and no strength: whatever the
// caller gives reaches the service, and the service's answer comes back.
TEST_F(VibratorTest, ProEffectsAndStrengthsReachTheServiceUnchecked) {
  // A length that is neither 0 nor -1, so the answer can only be the one the service gave.
  pro->effectLength = 40;
  // Covers zero, negative and extreme values for both arguments. The game native takes no
  // strength, so for it the last three rows simply repeat effect 3.
  const struct {
    jint effect;
    jint strength;
  } cases[] = {{0, 9}, {-1, 9}, {INT32_MIN, 9}, {INT32_MAX, 9}, {3, -5}, {3, 1000}, {3, INT32_MIN}};
  for (const auto& c : cases) {
    const std::string effect = std::to_string(c.effect);
    SCOPED_TRACE("effect " + effect + ", strength " + std::to_string(c.strength));
    pro->record.clear();
    EXPECT_EQ(proVibrate(c.effect, 500, c.strength, 975), 40);
    EXPECT_EQ(proGameVibrate(c.effect, 975), 40);
    EXPECT_EQ(pro->record.calls(), (std::vector<std::string>{"vibrate(" + effect + ",500," +
                                                                 std::to_string(c.strength) + ")",
                                                             "gameVibrate(" + effect + ")"}));
  }
}

TEST_F(VibratorTest, ProTransportFailureOfTheOtherNativesWarnsAndAnswersTheFailureValue) {
  pro->failTransport = true;
  // A size of zero or more would be returned as it is, so the -1 expected from the wav case can
  // only come from the failed transport.
  pro->wavSize = 10;
  const std::vector<ProCase> cases = {
      {"amp support",
       [] { return jlong{callZ("vibratorProIsSupportAmplitudeControl")}; },
       0,
       {{kWarn, "Failed to call VibPro supportsAmplitudeControl"}}},
      {"external support",
       [] { return jlong{callZ("vibratorProSupportsExternalControl")}; },
       0,
       {{kError, "vibratorPro jni support external conctrol"},
        {kWarn, "Failed to call VibPro supportsExternalControl"}}},
      {"effect support",
       [] { return jlong{call<jboolean>(kVibClass, "vibratorProIsEffectNoSupported", "(I)Z", 5)}; },
       0,
       {{kError, "vibratorPro jni is effect support, 5"},
        {kWarn, "Failed to call VibPro isEffectNoSupported"}}},
      {"amplitude",
       [] {
         callIV("vibratorProSetAmplitude", 1);
         return jlong{0};
       },
       0,
       {{kError, "VibPro jni set amplify, (1)"}, {kWarn, "Failed to call VibPro setAmplitude"}}},
      {"mounting amplitude",
       [] {
         callIV("vibratorProSetMountingAmplitude", 1);
         return jlong{0};
       },
       0,
       {{kError, "VibPro jni set amplify, (1)"},
        {kWarn, "Failed to call VibPro setMountingAmplitude"}}},
      {"external control",
       [] {
         callZV("vibratorProSetExternalControl", JNI_TRUE);
         return jlong{0};
       },
       0,
       {{kError, "VibPro jni set ExternalControl, (1)"},
        {kWarn, "Failed to call VibPro setExternalControl"}}},
      {"trigger",
       [] {
         callIV("vibratorProSetTriggerIntensity", 1);
         return jlong{0};
       },
       0,
       {{kError, "VibPro jni set trigger intensity, gear:, (1)"},
        {kWarn, "Failed to call VibPro setTriggerIntensity"}}},
      {"cancel",
       [] {
         // Like the amplitude-support and wav natives, cancel writes no trace at entry, so the
         // warning is its only line.
         callV("vibratorProCancel");
         return jlong{0};
       },
       0,
       {{kWarn, "Failed to call VibPro cancel"}}},
      {"wav size",
       [] { return proWavSize("a.wav"); },
       -1,
       {{kWarn, "Failed to call VibPro getWavEffectSizeBytes"}}},
  };
  for (const ProCase& c : cases) {
    host::clearLog();
    // The failure shows only in the answer and the log: 0 for booleans, -1 for the wav size, and
    // no Java exception in either case. A void native gives its caller no sign at all, hence the
    // check of the log below.
    EXPECT_EQ(c.run(), c.expected) << c.what;
    EXPECT_EQ(takeException(), "") << c.what;
    EXPECT_EQ(linesOf(kProTag), c.lines) << c.what;
  }
}

TEST_F(VibratorTest, ProWavEffectSizeAnswersTheSizeOrMinusOne) {
  struct {
    // Zero is a valid size and is returned. Only a negative one is a failure, and it is turned
    // into -1 and not passed on: -5 gives -1.
    int32_t size;
    jlong expected;
    Line line;
  } const cases[] = {
      {0, 0, {kDebug, "file size 0"}},
      {1234, 1234, {kDebug, "file size 1234"}},
      {INT32_MAX, INT32_MAX, {kDebug, "file size 2147483647"}},
      {-5, -1, {kError, "Fail to get wav file size"}},
  };
  for (const auto& c : cases) {
    pro->record.clear();
    host::clearLog();
    pro->wavSize = c.size;
    // The accented letter takes two bytes in UTF-8, so the recorded name also checks that a Java
    // string reaches the service unchanged.
    EXPECT_EQ(proWavSize("haptic/é.wav"), c.expected) << c.size;
    EXPECT_EQ(pro->record.calls(), std::vector<std::string>{"getWavEffectSizeBytes(haptic/é.wav)"});
    EXPECT_EQ(linesOf(kProTag), Lines{c.line}) << c.size;
  }

  // A null name is turned away before any lookup.
  host::clearLog();
  int before = proLookups();
  // The cast gives the argument the type jstring, which a bare nullptr would not have. The native
  // answers -1 as for a bad size, but with a log line of its own and no exception.
  EXPECT_EQ(call<jlong>(kVibClass, "vibratorProGetWavEffectSizeBytes", "(Ljava/lang/String;)J",
                        static_cast<jstring>(nullptr)),
            -1);
  EXPECT_EQ(takeException(), "");
  EXPECT_EQ(linesOf(kProTag), (Lines{{kError, "Fail to get String from vibratorService"}}));
  EXPECT_EQ(proLookups(), before);
}

// Every pro native looks the service up itself and lets go of it: once the
// service is unregistered only the test still holds the implementation, and a
// restart between calls costs nothing.
TEST_F(VibratorTest, ProLooksUpOnEveryCallAndKeepsNoReference) {
  for (size_t i = 0; i < kProNatives; ++i) {
    // A new fake for each native, so its reference count and its record reflect this one call.
    auto hal = std::make_shared<FakeVibPro>();
    host::registerService<IVib_Pro>(hal);
    int before = proLookups();
    callWithDefaults(kNatives[i]);
    EXPECT_EQ(proLookups() - before, 1) << kNatives[i].name;
    EXPECT_EQ(hal->record.calls().size(), 1u) << kNatives[i].name;
    // The registry holds a reference of its own. It has to be gone before the count is read, or
    // the count could not fall to 1, the local variable here.
    host::unregisterService(IVib_Pro::descriptor);
    EXPECT_EQ(hal.use_count(), 1) << kNatives[i].name << " kept a service reference";
  }

  auto hal = std::make_shared<FakeVibPro>();
  host::registerService<IVib_Pro>(hal);
  EXPECT_TRUE(callZ("vibratorProIsSupportAmplitudeControl"));
  // A reference kept from the first call would be dead after this. The second call looks the
  // service up again and so reaches the restarted one at once.
  host::killService(IVib_Pro::descriptor);
  host::restartService(IVib_Pro::descriptor);
  host::clearLog();
  EXPECT_TRUE(callZ("vibratorProIsSupportAmplitudeControl"));
  // This native logs nothing when it succeeds, so one line of any kind would mean a failed
  // attempt.
  EXPECT_TRUE(linesOf(kProTag).empty());
}

// ---- Extended bridge ------------------------------------------------------------

struct ExtCase {
  const char* what;
  std::function<jlong()> run;  // void natives answer 0
  jlong expected;
  // The arguments in this text are those after narrowing, while the entry line may still show the
  // caller's value.
  const char* received;  // the call the service sees
  Line entry;
};

// The table is built once, on the first call, and lives until the process ends, so the reference
// stays valid. Its lambdas capture nothing and do not depend on a particular test's fixture.
const std::vector<ExtCase>& extSimpleCases() {
  static const std::vector<ExtCase> cases = {
      {"exists",
       [] { return jlong{callZ("vibratorExtExists")}; },
       1,
       "ping()",
       {kError, "vibrator jni exists"}},
      {"init",
       [] {
         callV("vibratorExtInit");
         return jlong{0};
       },
       0,
       "ping()",
       {kError, "vibrator jni init"}},
      {"on",
       [] {
         // The timeout is cut to 32 bits before it is logged, so 2^32 + 100 reads 100 in the trace
         // as well as in the call.
         extOn(k2To32 + 100);
         return jlong{0};
       },
       0,
       "on(100)",
       {kError, "vibrator on, (100)"}},
      {"cancel",
       [] {
         callV("vibratorExtCancel");
         return jlong{0};
       },
       0,
       "off()",
       {kError, "vibrator jni off"}},
      {"amp support",
       [] { return jlong{callZ("vibratorExtIsSupportAmplitudeControl")}; },
       1,
       "supportsAmplitudeControl()",
       {kError, "vibrator jni support amp"}},
      {"amplitude",
       [] {
         // The service takes 8 bits of the amplitude: 300 - 256 leaves 44. The trace is made from
         // the wider value and still says 300.
         callIV("vibratorExtSetAmplitude", 300);
         return jlong{0};
       },
       0,
       "setAmplitude(44)",
       {kError, "vibrator jni set amplify, (300)"}},
      {"external support",
       [] { return jlong{callZ("vibratorExtSupportsExternalControl")}; },
       1,
       "supportsExternalControl()",
       {kError, "vibrator jni support external conctrol"}},
      {"external control on",
       [] {
         callZV("vibratorExtSetExternalControl", JNI_TRUE);
         return jlong{0};
       },
       0,
       "setExternalControl(true)",
       {kError, "vibrator jni external conctrol (1)"}},
      {"external control off",
       [] {
         callZV("vibratorExtSetExternalControl", JNI_FALSE);
         return jlong{0};
       },
       0,
       "setExternalControl(false)",
       {kError, "vibrator jni external conctrol (0)"}},
      {"trigger",
       [] {
         // Also cut to 8 bits, so 256 reaches the service as 0 while the trace shows 256.
         callIV("vibratorExtSetTriggerIntensity", 256);
         return jlong{0};
       },
       0,
       "setTriggerIntensity(0)",
       {kError, "vibrator jni set trigger intensity, gear: (256)"}},
  };
  return cases;
}

TEST_F(VibratorTest, ExtSimpleNativesLogTheirEntryAndSendNarrowedArguments) {
  for (const ExtCase& c : extSimpleCases()) {
    ext->record.clear();
    host::clearLog();
    EXPECT_EQ(c.run(), c.expected) << c.what;
    EXPECT_EQ(ext->record.calls(), std::vector<std::string>{c.received}) << c.what;
    // The entry line has to be the only one. A retry line here would mean that SetUp had left the
    // handle unconnected.
    EXPECT_EQ(linesOf(kExtTag), Lines{c.entry}) << c.what;
  }
  // The handles connected in SetUp are reused, so none of these calls goes back to the registry.
  EXPECT_EQ(extLookups(), 0);
}

// A nonzero status is logged with its code; a call that never goes through is
// logged as status 1, after its two retries.
TEST_F(VibratorTest, ExtStatusAndTransportFailuresOfTheSimpleNatives) {
  struct Failure {
    const char* what;
    std::function<void()> run;
    const char* line;  // "%u" stands for the status
  };
  const Failure failures[] = {
      {"on", [] { extOn(5); }, "vibratorOn command failed (%u)."},
      {"cancel", [] { callV("vibratorExtCancel"); }, "vibratorOff command failed (%u)."},
      {"amplitude", [] { callIV("vibratorExtSetAmplitude", 5); },
       "Failed to set vibrator amplitude (%u)."},
      {"external", [] { callZV("vibratorExtSetExternalControl", JNI_TRUE); },
       "Failed to set vibrator external control (%u)."},
      {"trigger", [] { callIV("vibratorExtSetTriggerIntensity", 5); },
       "Failed to set vibrator trigger intensity (%u)."},
  };
  // The line is taken by value, so the table's text is not changed. It has to contain "%u":
  // without it, find returns npos and replace throws.
  auto withCode = [](std::string line, const char* code) {
    return line.replace(line.find("%u"), 2, code);
  };
  // The call gets through and the service refuses it, so two lines are expected: the entry and the
  // error with code 5.
  ext->status = static_cast<ExtStatus>(5);
  for (const Failure& f : failures) {
    host::clearLog();
    f.run();
    Lines lines = linesOf(kExtTag);
    ASSERT_EQ(lines.size(), 2u) << f.what;
    EXPECT_EQ(lines[1], (Line{kError, withCode(f.line, "5")})) << f.what;
  }
  EXPECT_EQ(extLookups(), 0) << "a service status is not retried";

  // The fake's status is still 5, but the last line has to say 1, because no status came back.
  // Four lines are expected: the entry, two retries and the error. The size is asserted first,
  // since the checks index into the list.
  ext->failTransport = true;
  for (const Failure& f : failures) {
    host::clearLog();
    f.run();
    Lines lines = linesOf(kExtTag);
    ASSERT_EQ(lines.size(), 4u) << f.what;
    EXPECT_EQ(lines[1], kRetry) << f.what;
    EXPECT_EQ(lines[2], kRetry) << f.what;
    EXPECT_EQ(lines[3], (Line{kError, withCode(f.line, "1")})) << f.what;
  }
  // Queries and the liveness check answer false, after the same retries.
  for (const char* query : {"vibratorExtExists", "vibratorExtIsSupportAmplitudeControl",
                            "vibratorExtSupportsExternalControl"}) {
    host::clearLog();
    EXPECT_FALSE(callZ(query)) << query;
    Lines lines = linesOf(kExtTag);
    // The entry line differs from query to query, so it is skipped. What is left has to be the two
    // retries alone: unlike the setters, a query adds no error line of its own.
    EXPECT_EQ(Lines(lines.begin() + 1, lines.end()), (Lines{kRetry, kRetry})) << query;
  }
  // With the transport working again, false now comes from the service itself. The caller cannot
  // tell this from the failed calls above; only the log differs.
  ext->failTransport = false;
  ext->answer = false;
  EXPECT_FALSE(callZ("vibratorExtIsSupportAmplitudeControl"));
  EXPECT_FALSE(callZ("vibratorExtSupportsExternalControl"));
}

struct EffectCheck {
  const char* what;
  std::function<jlong()> run;
  std::string received;  // "" when the service must not be called
  // The warning prints the low 32 bits of the identifier, so a rejected 1 - 2^32 is logged as 1
  // and INT64_MIN as 0. Rows that are accepted leave it at 0 and do not read it.
  int32_t loggedEffect;  // in the invalid-effect warning
};

TEST_F(VibratorTest, ExtPerformTypeNativesCheckTheirArgumentsBeforeCallingTheService) {
  // Any accepted call has to answer 21, which cannot be confused with the -1 of a rejected one.
  ext->effectLength = 21;
  // The three natives have different rules. Perform rejects an effect of zero or less, judged on
  // 64 bits, and sends the low 32: 2^32 passes and arrives as 0, while 1 - 2^32 is turned away
  // although its low half is 1. Vibrate accepts effect 0 but no negative one, and rejects a
  // timeout only when it is exactly zero, so -100 passes. The timeout is not sent to the service.
  // The game native rejects zero and less and sends a strength of 255.
  const EffectCheck checks[] = {
      {"perform 0", [] { return extPerformEffect(0, 9); }, "", 0},
      {"perform -7", [] { return extPerformEffect(-7, 9); }, "", -7},
      {"perform 2^32+1", [] { return extPerformEffect(k2To32 + 1, 9); }, "perform(1,9)", 0},
      // The check is made on all 64 bits: the low 32 alone would say 0 and 1.
      {"perform 2^32", [] { return extPerformEffect(k2To32, 9); }, "perform(0,9)", 0},
      {"perform -2^32+1", [] { return extPerformEffect(1 - k2To32, 9); }, "", 1},
      {"perform INT64_MIN", [] { return extPerformEffect(INT64_MIN, 9); }, "", 0},
      // Strengths go to the service as the caller gave them.
      {"perform 1", [] { return extPerformEffect(1, -4); }, "perform(1,-4)", 0},
      {"perform strength 1000", [] { return extPerformEffect(1, 1000); }, "perform(1,1000)", 0},
      {"perform strength INT32_MIN", [] { return extPerformEffect(1, INT32_MIN); },
       "perform(1,-2147483648)", 0},
      {"vibrate effect 0", [] { return extVibrate(0, 100, 9, 975); }, "perform(0,9)", 0},
      {"vibrate timeout 0", [] { return extVibrate(5, 0, 9, 975); }, "", 5},
      // A timeout is zero only when all 64 bits are.
      {"vibrate timeout 2^32", [] { return extVibrate(5, k2To32, 9, 975); }, "perform(5,9)", 0},
      {"vibrate timeout INT64_MIN", [] { return extVibrate(5, INT64_MIN, 9, 975); }, "perform(5,9)",
       0},
      {"vibrate effect -1", [] { return extVibrate(-1, 100, 9, 975); }, "", -1},
      {"vibrate timeout -100", [] { return extVibrate(5, -100, 9, 975); }, "perform(5,9)", 0},
      {"vibrate strength 300", [] { return extVibrate(5, 100, 300, 975); }, "perform(5,300)", 0},
      {"vibrate strength -1", [] { return extVibrate(5, 100, -1, 975); }, "perform(5,-1)", 0},
      {"game 0", [] { return extGameVibrate(0, 975); }, "", 0},
      {"game -3", [] { return extGameVibrate(-3, 975); }, "", -3},
      {"game 6", [] { return extGameVibrate(6, 975); }, "perform(6,255)", 0},
  };
  for (const EffectCheck& c : checks) {
    ext->record.clear();
    host::clearLog();
    bool valid = !c.received.empty();
    EXPECT_EQ(c.run(), valid ? 21 : -1) << c.what;
    Lines lines = linesOf(kExtTag);
    // Rejected calls log their entry as well, so there has to be at least one line. The assertion
    // also guards the begin() + 1 below.
    ASSERT_FALSE(lines.empty()) << c.what;
    Lines afterEntry(lines.begin() + 1, lines.end());
    if (valid) {
      EXPECT_EQ(ext->record.calls(), std::vector<std::string>{c.received}) << c.what;
      EXPECT_TRUE(afterEntry.empty()) << c.what;
    } else {
      // A rejected call has to stop before the service, and the invalid-effect warning is then the
      // only line after the entry.
      EXPECT_TRUE(ext->record.calls().empty()) << c.what;
      EXPECT_EQ(afterEntry, (Lines{{kWarn, "Unable to perform haptic effect, invalid effect ID (" +
                                               std::to_string(c.loggedEffect) + ")"}}))
          << c.what;
    }
  }
}

TEST_F(VibratorTest, ExtPerformTypeNativesMapTheServiceOutcome) {
  struct PerformNative {
    const char* what;
    std::function<jlong()> run;
    Line entry;
    // The entry and transport lines of perform print the effect cut to 32 bits, but this one
    // prints it whole: for 2^32 + 5 they say 5 and this says 4294967301.
    std::string failure;  // the error line for status 2
  };
  const PerformNative natives[] = {
      {"perform",
       [] { return extPerformEffect(k2To32 + 5, 9); },
       {kError, "vibrator jni perform enter, effect (5)"},
       "Failed to perform haptic effect: effect=4294967301, strength=9, error=2)."},
      {"vibrate",
       [] { return extVibrate(5, 100, 9, 975); },
       {kError, "vibrateExt jni enter, effect (5), timeoutMs (100), cost: 25 ms"},
       "Failed to perform haptic effect: effect=5, strength=9, error=2)."},
      {"game",
       [] { return extGameVibrate(5, 975); },
       {kError, "gameVibrateExt jni enter, effect (5), cost: 25 ms"},
       "Failed to perform haptic effect: effect=5, error=2)."},
  };
  struct Outcome {
    const char* what;
    bool callCallback;
    ExtStatus status;
    uint32_t length;
    bool failTransport;
    jlong expected;
  };
  // Two refusals both answer -1 but differ in the log: BAD_VALUE leaves an error line and
  // UNSUPPORTED_OPERATION leaves none. Without a callback the answer is 0 and nothing is logged,
  // whatever status the row names.
  const Outcome outcomes[] = {
      {"length", true, ExtStatus::OK, 40, false, 40},
      {"zero length", true, ExtStatus::OK, 0, false, 0},
      {"longest length", true, ExtStatus::OK, UINT32_MAX, false, jlong{UINT32_MAX}},
      {"no callback", false, ExtStatus::BAD_VALUE, 40, false, 0},
      {"unsupported", true, ExtStatus::UNSUPPORTED_OPERATION, 40, false, -1},
      {"bad value", true, ExtStatus::BAD_VALUE, 40, false, -1},
      {"transport", true, ExtStatus::OK, 40, true, -1},
  };
  for (const PerformNative& n : natives) {
    for (const Outcome& o : outcomes) {
      host::clearLog();
      ext->callCallback = o.callCallback;
      ext->effectStatus = o.status;
      ext->effectLength = o.length;
      ext->failTransport = o.failTransport;
      EXPECT_EQ(n.run(), o.expected) << n.what << ", " << o.what;
      Lines expected{n.entry};
      if (o.failTransport) {
        // A failed transport is tried three times in all, which gives two retry lines, and then
        // ends in a warning. The simple natives end in an error with status 1 instead.
        expected.insert(expected.end(), {kRetry, kRetry, {kWarn, "Failed to perform effect (5)"}});
      } else if (o.callCallback && o.status == ExtStatus::BAD_VALUE) {
        expected.push_back({kError, n.failure});
      }
      EXPECT_EQ(linesOf(kExtTag), expected) << n.what << ", " << o.what;
    }
  }
}

TEST_F(VibratorTest, ExtServiceRestartedBetweenCallsCostsOneRetryAndSucceeds) {
  // The handle still refers to the killed service. Its first attempt fails, one lookup finds the
  // restarted service, and the second attempt succeeds.
  host::killService(IVibrator_Ext::descriptor);
  host::restartService(IVibrator_Ext::descriptor);
  callIV("vibratorExtSetAmplitude", 300);
  // The amplitude was recorded once, so the attempt on the dead service did not reach the fake and
  // the retry did not apply it twice.
  EXPECT_EQ(ext->record.calls(), std::vector<std::string>{"setAmplitude(44)"});
  EXPECT_EQ(linesOf(kExtTag), (Lines{{kError, "vibrator jni set amplify, (300)"}, kRetry}));
  EXPECT_EQ(extLookups(), 1);
}

TEST_F(VibratorTest, ExtServiceGoneForGoodRetriesTwiceOnEveryCallUntilItReturns) {
  host::unregisterService(IVibrator_Ext::descriptor);
  // The second round shows that the failure is not remembered: a handle that was connected once
  // searches again on each call, with two lookups every time.
  for (int call = 0; call < 2; ++call) {
    host::clearLog();
    int before = extLookups();
    extOn(5);
    EXPECT_EQ(linesOf(kExtTag), (Lines{{kError, "vibrator on, (5)"},
                                       kRetry,
                                       kRetry,
                                       {kError, "vibratorOn command failed (1)."}}))
        << call;
    EXPECT_EQ(extLookups() - before, 2) << call;
  }
  auto back = std::make_shared<FakeVibExt>();
  host::registerService<IVibrator_Ext>(back);
  host::clearLog();
  extOn(5);
  EXPECT_EQ(back->record.calls(), std::vector<std::string>{"on(5)"});
  // One retry is enough now. The first attempt still uses the lost service, and the lookup that
  // follows finds the new fake.
  EXPECT_EQ(linesOf(kExtTag), (Lines{{kError, "vibrator on, (5)"}, kRetry}));
  EXPECT_TRUE(ext->record.calls().empty());
}

// After a restart every handle fails once and reconnects: the retry lines per
// call show which natives share a handle. Nine handles, each reconnected by
// the first of its natives to run, in either order.
TEST_F(VibratorTest, ExtNativesShareNineHandlesAsTheirOperationsAndArgumentsGroupThem) {
  struct Step {
    const char* native;
    std::function<void()> run;
  };
  const Step exists{"exists", [] { callZ("vibratorExtExists"); }};
  const Step init{"init", [] { callV("vibratorExtInit"); }};
  const Step on{"on", [] { extOn(1); }};
  const Step cancel{"cancel", [] { callV("vibratorExtCancel"); }};
  const Step ampSupport{"amp support", [] { callZ("vibratorExtIsSupportAmplitudeControl"); }};
  const Step extSupport{"external support", [] { callZ("vibratorExtSupportsExternalControl"); }};
  const Step amplitude{"amplitude", [] { callIV("vibratorExtSetAmplitude", 1); }};
  const Step trigger{"trigger", [] { callIV("vibratorExtSetTriggerIntensity", 1); }};
  const Step external{"external control", [] { callZV("vibratorExtSetExternalControl", 1); }};
  // This and the next two steps need arguments that pass the checks. A rejected call would return
  // before using its handle and show no retry.
  const Step perform{"perform", [] { extPerformEffect(1, 1); }};
  const Step vibrate{"vibrate", [] { extVibrate(1, 1, 1, 0); }};
  const Step game{"game", [] { extGameVibrate(1, 0); }};

  // Each number is the count of retry lines expected from that step. Three pairs share a handle:
  // exists with init, the two support queries, and amplitude with trigger. The first of a pair to
  // run pays the retry and the second runs free. The other six natives have a handle each, which
  // makes nine. The second order swaps every pair, so the cost has to move to the other native.
  const std::vector<std::vector<std::pair<Step, int>>> orders = {
      {{exists, 1},
       {init, 0},
       {ampSupport, 1},
       {extSupport, 0},
       {amplitude, 1},
       {trigger, 0},
       {external, 1},
       {on, 1},
       {cancel, 1},
       {perform, 1},
       {vibrate, 1},
       {game, 1}},
      {{init, 1},
       {exists, 0},
       {extSupport, 1},
       {ampSupport, 0},
       {trigger, 1},
       {amplitude, 0},
       {game, 1},
       {vibrate, 1},
       {perform, 1},
       {cancel, 1},
       {on, 1},
       {external, 1}},
  };
  for (const auto& order : orders) {
    // Makes all nine handles stale again, so the second order does not profit from the connections
    // made by the first.
    host::killService(IVibrator_Ext::descriptor);
    host::restartService(IVibrator_Ext::descriptor);
    int before = extLookups();
    for (const auto& [step, retries] : order) {
      host::clearLog();
      step.run();
      Lines lines = linesOf(kExtTag);
      // Only retry lines are counted, so the entry lines, which differ between natives, do not
      // matter.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), kRetry), retries) << step.native;
    }
    // One lookup for each handle, which agrees with the sum of the retries in either order.
    EXPECT_EQ(extLookups() - before, 9);
  }
}

}  // namespace
