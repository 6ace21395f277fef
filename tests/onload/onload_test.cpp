// JNI_OnLoad driven by a scripted JNI environment: the order of the ten
// registrations, the tables they hand over, and the failure rules.
#include <gtest/gtest.h>
#include <jni.h>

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
std::string gFailClass;  // RegisterNatives fails for this class
int gGetEnvResult = JNI_OK;

// Classes are handed out as pointers to their recorded names.
std::set<std::string> gClassNames;

jclass JNICALL fakeFindClass(JNIEnv*, const char* name) {
  gEvents.push_back({"find", name, {}});
  auto it = gClassNames.insert(name).first;
  return reinterpret_cast<jclass>(const_cast<std::string*>(&*it));
}

jint JNICALL fakeRegisterNatives(JNIEnv*, jclass clazz, const JNINativeMethod* methods, jint n) {
  const std::string& name = *reinterpret_cast<std::string*>(clazz);
  Event event{"register", name, {}};
  for (jint i = 0; i < n; ++i) {
    EXPECT_NE(methods[i].fnPtr, nullptr) << name << " " << methods[i].name;
    event.methods.push_back(std::string(methods[i].name) + " " + methods[i].signature);
  }
  gEvents.push_back(event);
  return name == gFailClass ? JNI_ERR : JNI_OK;
}

void JNICALL fakeDeleteLocalRef(JNIEnv*, jobject) {}
jthrowable JNICALL fakeExceptionOccurred(JNIEnv*) { return nullptr; }
jboolean JNICALL fakeExceptionCheck(JNIEnv*) { return JNI_FALSE; }
void JNICALL fakeExceptionClear(JNIEnv*) {}

JNINativeInterface_ makeFunctions() {
  JNINativeInterface_ f;
  memset(&f, 0, sizeof(f));
  f.FindClass = fakeFindClass;
  f.RegisterNatives = fakeRegisterNatives;
  f.DeleteLocalRef = fakeDeleteLocalRef;
  f.ExceptionOccurred = fakeExceptionOccurred;
  f.ExceptionCheck = fakeExceptionCheck;
  f.ExceptionClear = fakeExceptionClear;
  return f;
}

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
    gGetEnvResult = JNI_OK;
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
