// JNI_OnLoad driven by a scripted JNI environment: the order of the ten
// registrations, the tables they hand over, and the failure rules.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host_control.h"

extern "C" jint JNI_OnLoad(JavaVM* vm, void* reserved);

namespace {

struct Event {
  std::string what;  // "find", "register" or "zcode"
  std::string className;
  std::vector<std::string> methods;  // "name sig" of each registered row
};

std::vector<Event> gEvents;
std::string gFailClass;     // RegisterNatives fails for this class
std::string gMissingClass;  // FindClass finds no such class
int gGetEnvResult = JNI_OK;

// The exception a failed RegisterNatives leaves pending, and what its
// getName and getMessage calls give.
struct Throwable {
  const char* name = nullptr;     // null: getName answers null
  const char* message = nullptr;  // null: getMessage answers null
  bool nameThrows = false;        // getName throws instead of answering
  bool charsUnavailable = false;  // GetStringUTFChars fails on the message
};
bool gThrows = false;  // whether the failure leaves an exception pending
Throwable gThrowable;
bool gPending = false;
std::vector<std::string> gCalledWhilePending;  // JNI calls made with an exception pending
int gLocalRefs = 0;                            // live local references handed out

// Classes are handed out as pointers to their recorded names; the other
// objects are the addresses of these tokens.
std::set<std::string> gClassNames;
char gThrowableToken, gThrowableClassToken, gClassClassToken, gNameToken, gMessageToken;
char gGetNameToken, gGetMessageToken;

void noteCall(const char* what) {
  if (gPending) gCalledWhilePending.push_back(what);
}

template <typename T>
T newRef(void* object) {
  ++gLocalRefs;
  return reinterpret_cast<T>(object);
}

jclass JNICALL fakeFindClass(JNIEnv*, const char* name) {
  noteCall("FindClass");
  gEvents.push_back({"find", name, {}});
  if (name == gMissingClass) {
    gPending = true;  // NoClassDefFoundError
    return nullptr;
  }
  auto it = gClassNames.insert(name).first;
  return newRef<jclass>(const_cast<std::string*>(&*it));
}

jint JNICALL fakeRegisterNatives(JNIEnv*, jclass clazz, const JNINativeMethod* methods, jint n) {
  noteCall("RegisterNatives");
  const std::string& name = *reinterpret_cast<std::string*>(clazz);
  Event event{"register", name, {}};
  for (jint i = 0; i < n; ++i) {
    EXPECT_NE(methods[i].fnPtr, nullptr) << name << " " << methods[i].name;
    event.methods.push_back(std::string(methods[i].name) + " " + methods[i].signature);
  }
  gEvents.push_back(event);
  if (name != gFailClass) return JNI_OK;
  gPending = gThrows;
  return JNI_ERR;
}

void JNICALL fakeDeleteLocalRef(JNIEnv*, jobject object) {
  if (object != nullptr) --gLocalRefs;
}
jthrowable JNICALL fakeExceptionOccurred(JNIEnv*) {
  return gPending ? newRef<jthrowable>(&gThrowableToken) : nullptr;
}
jboolean JNICALL fakeExceptionCheck(JNIEnv*) { return gPending ? JNI_TRUE : JNI_FALSE; }
void JNICALL fakeExceptionClear(JNIEnv*) { gPending = false; }

jclass JNICALL fakeGetObjectClass(JNIEnv*, jobject object) {
  noteCall("GetObjectClass");
  if (object == reinterpret_cast<jobject>(&gThrowableToken))
    return newRef<jclass>(&gThrowableClassToken);
  EXPECT_EQ(object, reinterpret_cast<jobject>(&gThrowableClassToken));
  return newRef<jclass>(&gClassClassToken);
}

jmethodID JNICALL fakeGetMethodID(JNIEnv*, jclass clazz, const char* name, const char* sig) {
  noteCall("GetMethodID");
  if (strcmp(sig, "()Ljava/lang/String;") != 0) return nullptr;
  if (clazz == reinterpret_cast<jclass>(&gClassClassToken) && strcmp(name, "getName") == 0)
    return reinterpret_cast<jmethodID>(&gGetNameToken);
  if (clazz == reinterpret_cast<jclass>(&gThrowableClassToken) && strcmp(name, "getMessage") == 0)
    return reinterpret_cast<jmethodID>(&gGetMessageToken);
  return nullptr;
}

jobject JNICALL fakeCallObjectMethodV(JNIEnv*, jobject object, jmethodID method, va_list) {
  noteCall("CallObjectMethod");
  if (method == reinterpret_cast<jmethodID>(&gGetNameToken)) {
    EXPECT_EQ(object, reinterpret_cast<jobject>(&gThrowableClassToken));
    if (gThrowable.nameThrows) {
      gPending = true;
      return nullptr;
    }
    return gThrowable.name != nullptr ? newRef<jobject>(&gNameToken) : nullptr;
  }
  EXPECT_EQ(method, reinterpret_cast<jmethodID>(&gGetMessageToken));
  EXPECT_EQ(object, reinterpret_cast<jobject>(&gThrowableToken));
  return gThrowable.message != nullptr ? newRef<jobject>(&gMessageToken) : nullptr;
}

const char* JNICALL fakeGetStringUTFChars(JNIEnv*, jstring text, jboolean*) {
  noteCall("GetStringUTFChars");
  if (text == reinterpret_cast<jstring>(&gNameToken)) return gThrowable.name;
  if (gThrowable.charsUnavailable) {
    gPending = true;  // OutOfMemoryError
    return nullptr;
  }
  return gThrowable.message;
}
void JNICALL fakeReleaseStringUTFChars(JNIEnv*, jstring, const char*) {}

JNINativeInterface_ makeFunctions() {
  JNINativeInterface_ f;
  memset(&f, 0, sizeof(f));
  f.FindClass = fakeFindClass;
  f.RegisterNatives = fakeRegisterNatives;
  f.DeleteLocalRef = fakeDeleteLocalRef;
  f.ExceptionOccurred = fakeExceptionOccurred;
  f.ExceptionCheck = fakeExceptionCheck;
  f.ExceptionClear = fakeExceptionClear;
  f.GetObjectClass = fakeGetObjectClass;
  f.GetMethodID = fakeGetMethodID;
  f.CallObjectMethodV = fakeCallObjectMethodV;  // what env->CallObjectMethod calls
  f.GetStringUTFChars = fakeGetStringUTFChars;
  f.ReleaseStringUTFChars = fakeReleaseStringUTFChars;
  return f;
}

// The platform's log-and-abort call, as the library makes it: recorded and
// thrown out of JNI_OnLoad instead of aborting the test process (a test that
// does not expect it fails with the message).
struct Assertion {
  std::string condition, tag, message;
};
std::vector<Assertion> gAssertions;

JNINativeInterface_ gFunctions = makeFunctions();
JNIEnv gEnv{&gFunctions};

jint JNICALL fakeGetEnv(JavaVM*, void** env, jint version) {
  EXPECT_EQ(version, JNI_VERSION_1_4);
  if (gGetEnvResult != JNI_OK) return gGetEnvResult;
  *env = &gEnv;
  return JNI_OK;
}

JNIInvokeInterface_ makeInvoke() {
  JNIInvokeInterface_ i;
  memset(&i, 0, sizeof(i));
  i.GetEnv = fakeGetEnv;
  return i;
}
JNIInvokeInterface_ gInvoke = makeInvoke();
JavaVM gVm{&gInvoke};

class OnLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gEvents.clear();
    gFailClass.clear();
    gMissingClass.clear();
    gGetEnvResult = JNI_OK;
    gThrows = false;
    gThrowable = Throwable();
    gPending = false;
    gCalledWhilePending.clear();
    gLocalRefs = 0;
    gAssertions.clear();
    zelk::host::clearLog();
  }
  // The registrations made, as "class:count", with "zcode" for the sibling.
  static std::vector<std::string> registrations() {
    std::vector<std::string> out;
    for (const Event& e : gEvents) {
      if (e.what == "register") out.push_back(e.className + ":" + std::to_string(e.methods.size()));
      if (e.what == "zcode") out.push_back("zcode");
    }
    return out;
  }
};

const std::vector<std::string> kExpectedOrder = {
    "com/zelk/services/touchscreen/TouchScreenService:55",
    "com/zelk/services/capacitykey/CapacityKeyService:3",
    "com/zelk/services/sarpower/ZelkSarPowerStateService:2",
    "com/zelk/services/timezone/TZManagerService:3",
    "zcode",
    "com/android/server/zpivot/PivotJniHandler:1",
    "com/android/server/vibrator/ZelkVibratorServiceImpl:11",
    "com/android/server/vibrator/ZelkVibratorServiceImpl:12",
    "com/zelk/services/rms/util/JniTool:5",
    "com/android/server/biometrics/sensors/fingerprint/hidl/IconPolicy:2",
};

TEST_F(OnLoadTest, RegistersTheTenTablesInOrderAndAnswersVersion14) {
  EXPECT_EQ(JNI_OnLoad(&gVm, nullptr), 0x00010004);
  EXPECT_EQ(registrations(), kExpectedOrder);
  size_t total = 0;
  for (const Event& e : gEvents) total += e.methods.size();
  EXPECT_EQ(total, 94u);
  // Each class is looked up right before its table is registered.
  for (size_t i = 0; i + 1 < gEvents.size(); ++i) {
    if (gEvents[i].what == "find") {
      EXPECT_EQ(gEvents[i + 1].what, "register");
      EXPECT_EQ(gEvents[i + 1].className, gEvents[i].className);
    }
  }
}

TEST_F(OnLoadTest, TheTwoVibratorTablesAddUpWithoutOverlap) {
  JNI_OnLoad(&gVm, nullptr);
  std::set<std::string> vibrator;
  size_t rows = 0;
  for (const Event& e : gEvents) {
    if (e.what != "register" ||
        e.className != "com/android/server/vibrator/ZelkVibratorServiceImpl")
      continue;
    rows += e.methods.size();
    vibrator.insert(e.methods.begin(), e.methods.end());
  }
  EXPECT_EQ(rows, 23u);
  EXPECT_EQ(vibrator.size(), 23u);
}

TEST_F(OnLoadTest, RefusedEnvironmentRegistersNothingAndAnswersMinusOne) {
  gGetEnvResult = JNI_EVERSION;
  EXPECT_EQ(JNI_OnLoad(&gVm, nullptr), -1);
  EXPECT_TRUE(gEvents.empty());
  auto lines = zelk::host::logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 6);
  EXPECT_EQ(lines[0].tag, "");
  EXPECT_EQ(lines[0].message, "GetEnv failed!");
}

TEST_F(OnLoadTest, AFailedRegistrationIsLoggedAndTheLaterOnesStillRun) {
  gFailClass = "com/zelk/services/timezone/TZManagerService";
  EXPECT_EQ(JNI_OnLoad(&gVm, nullptr), 0x00010004);
  EXPECT_EQ(registrations(), kExpectedOrder);
  EXPECT_EQ(
      zelk::host::logMessages("JNIHelp"),
      std::vector<std::string>{
          "RegisterNatives failed for 'com/zelk/services/timezone/TZManagerService'; aborting..."});
  EXPECT_EQ(zelk::host::logLines().back().priority, 7);
}

TEST_F(OnLoadTest, TheFailedRegistrationsExceptionIsSummarisedWhenReadable) {
  const std::string failed =
      "RegisterNatives failed for 'com/zelk/services/timezone/TZManagerService'; aborting...";
  struct Case {
    const char* what;
    Throwable throwable;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"name and message",
       {"java.lang.NoSuchMethodError", "no native method nativeFoo"},
       {"java.lang.NoSuchMethodError: no native method nativeFoo", failed}},
      {"null message",
       {"java.lang.NoSuchMethodError", nullptr},
       {"java.lang.NoSuchMethodError", failed}},
      {"null class name", {nullptr, "m"}, {failed}},
      {"getName throws", {"java.lang.NoSuchMethodError", "m", true}, {failed}},
      {"message characters unavailable",
       {"java.lang.NoSuchMethodError", "m", false, true},
       {failed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    gFailClass = "com/zelk/services/timezone/TZManagerService";
    gThrows = true;
    gThrowable = c.throwable;
    EXPECT_EQ(JNI_OnLoad(&gVm, nullptr), 0x00010004);
    EXPECT_EQ(registrations(), kExpectedOrder);
    EXPECT_EQ(zelk::host::logMessages("JNIHelp"), c.lines);
    for (const auto& line : zelk::host::logLines()) EXPECT_EQ(line.priority, 7) << line.message;
    // The exception is cleared before the later registrations' JNI calls,
    // and every local reference handed out is released.
    EXPECT_FALSE(gPending);
    EXPECT_EQ(gCalledWhilePending, std::vector<std::string>{});
    EXPECT_EQ(gLocalRefs, 0);
  }
}

TEST_F(OnLoadTest, AMissingClassAbortsThroughThePlatformAssertion) {
  gMissingClass = "com/android/server/zpivot/PivotJniHandler";
  EXPECT_THROW(JNI_OnLoad(&gVm, nullptr), Assertion);
  ASSERT_EQ(gAssertions.size(), 1u);
  EXPECT_EQ(gAssertions[0].condition, "clazz == NULL");
  EXPECT_EQ(gAssertions[0].tag, "JNIHelp");
  EXPECT_EQ(gAssertions[0].message,
            "Native registration unable to find class "
            "'com/android/server/zpivot/PivotJniHandler'; aborting...");
  // The first five registrations were made, nothing was registered on the
  // missing class, and none came after it.
  const std::vector<std::string> firstFive(kExpectedOrder.begin(), kExpectedOrder.begin() + 5);
  EXPECT_EQ(registrations(), firstFive);
  EXPECT_EQ(gEvents.back().what, "find");
  EXPECT_EQ(gEvents.back().className, gMissingClass);
}

}  // namespace

// Stands in for the sibling library's routine in this test process: the
// library's call binds here, so its place in the order is recorded.
namespace android {
int register_android_server_am_ZcodeCommandImplEx(JNIEnv* env) {
  EXPECT_EQ(env, &gEnv);
  gEvents.push_back({"zcode", "", {}});
  return 0;
}
}  // namespace android

extern "C" void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
  char message[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(message, sizeof(message), fmt, args);
  va_end(args);
  gAssertions.push_back({cond != nullptr ? cond : "", tag != nullptr ? tag : "", message});
  if (gMissingClass.empty()) ADD_FAILURE() << "aborted: " << tag << ": " << message;
  throw gAssertions.back();
}
