// The external-control natives of both vibrator bridges, called with Java
// boolean bytes other than 0 and 1. A VM hands a native only 0 or 1 for a
// Java boolean, so these bytes are passed here directly: the natives are taken
// from the bridges' registration routines, run against a JNIEnv that only
// records the tables, and called without a VM (they do not use the JNIEnv).
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_vibrators.h"
#include "onload.h"
#include "platform/host/host_control.h"

using namespace zelk::test;
namespace host = zelk::host;

namespace {

constexpr const char* kProTag = "_Z_VibratorService.pro";
constexpr const char* kExtTag = "VibratorService_Ext";

// Native functions by Java method name, as the registration routines hand
// them to RegisterNatives.
std::map<std::string, void*> gNatives;
int gRegistrations = 0;

jclass findClass(JNIEnv*, const char*) { return reinterpret_cast<jclass>(&gRegistrations); }
jint registerNatives(JNIEnv*, jclass, const JNINativeMethod* methods, jint count) {
  ++gRegistrations;
  for (jint i = 0; i < count; ++i) gNatives[methods[i].name] = methods[i].fnPtr;
  return 0;
}
void deleteLocalRef(JNIEnv*, jobject) {}

JNIEnv* recordingEnv() {
  static JNINativeInterface_ functions = [] {
    JNINativeInterface_ f;
    memset(&f, 0, sizeof(f));
    f.FindClass = findClass;
    f.RegisterNatives = registerNatives;
    f.DeleteLocalRef = deleteLocalRef;
    return f;
  }();
  static JNIEnv env{&functions};
  return &env;
}

using SetExternalControl = void (*)(JNIEnv*, jobject, jboolean);

SetExternalControl native(const char* name) {
  auto it = gNatives.find(name);
  return it == gNatives.end() ? nullptr : reinterpret_cast<SetExternalControl>(it->second);
}

std::vector<std::string> messagesOf(const char* tag) { return host::logMessages(tag); }

TEST(VibratorExternalControl, EveryNonzeroBooleanByteEnablesAndOnlyZeroDisables) {
  ASSERT_EQ(android::register_com_zelk_services_vibrator_VibratorProService(recordingEnv()), 0);
  ASSERT_EQ(android::register_com_zelk_services_vibrator_VibratorExtService(recordingEnv()), 0);
  ASSERT_EQ(gRegistrations, 2);
  const SetExternalControl pro = native("vibratorProSetExternalControl");
  const SetExternalControl ext = native("vibratorExtSetExternalControl");
  ASSERT_NE(pro, nullptr);
  ASSERT_NE(ext, nullptr);

  host::resetServices();
  auto proHal = std::make_shared<FakeVibPro>();
  auto extHal = std::make_shared<FakeVibExt>();
  host::registerService<IVib_Pro>(proHal);
  host::registerService<IVibrator_Ext>(extHal);

  const struct {
    jboolean byte;
    bool enables;
  } cases[] = {{0, false}, {1, true}, {2, true}, {0x80, true}, {0xFF, true}};
  for (const auto& c : cases) {
    const std::string byte = std::to_string(c.byte);
    SCOPED_TRACE("byte " + byte);
    proHal->record.clear();
    extHal->record.clear();
    host::clearLog();
    pro(nullptr, nullptr, c.byte);
    ext(nullptr, nullptr, c.byte);
    EXPECT_EQ(proHal->record.calls(), std::vector<std::string>{std::string("setExternalControl(") +
                                                               (c.enables ? "1" : "0") + ")"});
    EXPECT_EQ(extHal->record.calls(),
              std::vector<std::string>{std::string("setExternalControl(") +
                                       (c.enables ? "true" : "false") + ")"});
    // The trace lines show the byte as it came.
    EXPECT_EQ(messagesOf(kProTag),
              std::vector<std::string>{"VibPro jni set ExternalControl, (" + byte + ")"});
    EXPECT_EQ(messagesOf(kExtTag),
              std::vector<std::string>{"vibrator jni external conctrol (" + byte + ")"});
  }
  host::resetServices();
}

}  // namespace
