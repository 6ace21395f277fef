// Touchscreen service natives: feature switches and controller queries
// forwarded to the touchscreen HAL.
#define LOG_TAG "_Z_touchscreenjni"

#include <mutex>
#include <utility>

#include "native_registration.h"
#include "onload.h"
#include "platform/hal/IQelts.h"
#include "platform/jni_help.h"
#include "platform/log.h"

namespace android {

using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::zelk::hardware::qelts::V1_0::IQelts;

// Process-wide handle: empty at load, connected lazily and checked with ping
// before each use; released at exit.
static sp<IQelts> gQeltsHal;
// Serialises the associate step and the call that uses the handle, so one
// caller's reconnect never drops a reference another caller is using.
static std::mutex gQeltsLock;

// Caller holds gQeltsLock.
static void qelts_associate() {
  // The null test comes first because ping goes through the handle. A handle that is set but whose
  // ping fails in transport counts as dead and falls through to a new lookup.
  if (gQeltsHal != nullptr && gQeltsHal->ping().isOk()) return;
  // The assignment drops the old strong reference even when the lookup finds nothing, so the
  // handle can still be empty on return and the caller has to test it again.
  gQeltsHal = IQelts::getService("default", false);
  ALOGD("qelts service reassociate");
}

// Looks the service up at once and replaces whatever handle is there, without a ping. A lookup
// that finds nothing is not reported, since the Java method returns void. The other natives do not
// depend on this call: forward connects on demand.
static void native_init(JNIEnv*, jobject) {
  std::lock_guard<std::mutex> lock(gQeltsLock);
  gQeltsHal = IQelts::getService("default", false);
}

// Associates and calls `op`; -1 when the HAL is unavailable or the call fails
// in transport after the liveness check passed.
template <typename... Params, typename... Args>
static jint forward(Return<int32_t> (IQelts::*op)(Params...), Args&&... args) {
  // Held until the HAL has answered, not just while the handle is checked. Forwarded calls
  // therefore run one at a time across the process, and a slow one delays native_init as well as
  // the other natives that use forward.
  std::lock_guard<std::mutex> lock(gQeltsLock);
  qelts_associate();
  if (gQeltsHal == nullptr) return -1;
  // Args is deduced apart from Params, so each argument is converted to the operation's own
  // parameter type here. The handle is dereferenced first because a pointer to member needs the
  // object itself, not the smart pointer.
  Return<int32_t> answer = ((*gQeltsHal).*op)(std::forward<Args>(args)...);
  // The service can die between the ping and this call. Taking the value out of a failed Return
  // aborts the process, so this test has to stay ahead of the conversion below. There is no retry:
  // the next call's ping notices the dead handle and looks the service up again.
  if (!answer.isOk()) return -1;
  // The service's number goes back unchanged, so a -1 sent by the HAL itself looks to Java just
  // like an unavailable HAL.
  return answer;
}

// The value is passed on without a range check, so judging it is left to the HAL. If the service
// answers 0 for v = 1, Java gets 0; with no service, Java gets -1. The other switches that return
// forward's result work the same way.
static jint touchscreen_dclick_enable(JNIEnv*, jobject, jint v) {
  return forward(&IQelts::dclickEnable, v);
}
static jint touchscreen_lcd_state_set(JNIEnv*, jobject, jint v) {
  return forward(&IQelts::lcdStateSet, v);
}
static jint touchscreen_dclick_simulate_switch(JNIEnv*, jobject, jint v) {
  return forward(&IQelts::dclickSimulateSwitch, v);
}
static jint touchscreen_gloves_mode_switch(JNIEnv*, jobject, jint v) {
  return forward(&IQelts::glovesModeSwitch, v);
}
static jint touchscreen_calling_switch(JNIEnv*, jobject, jint v) {
  return forward(&IQelts::callingSwitch, v);
}
// Calls a different HAL operation from touchscreen_dclick_enable and
// touchscreen_dclick_simulate_switch; the three are not interchangeable.
static jint touchscreen_dclick_switch(JNIEnv*, jobject, jint v) {
  return forward(&IQelts::dclickSwitch, v);
}
static jint touchscreen_swipe_wakeup_switch(JNIEnv*, jobject, jint v) {
  return forward(&IQelts::swipeWakeupSwitch, v);
}
static jint touchscreen_gesture_sign_switch(JNIEnv*, jobject, jint v) {
  return forward(&IQelts::gestureSignSwitch, v);
}
// Like the sign switch above, this one reports the HAL's answer, unlike the two general gesture
// switches that follow.
static jint touchscreen_gesture_letter_switch(JNIEnv*, jobject, jint v) {
  return forward(&IQelts::gestureLetterSwitch, v);
}
// The gesture switches are sent to the HAL, but their answer is not reported:
// Java always sees -1.
static jint touchscreen_gesture_switch(JNIEnv*, jobject, jint v) {
  // The call still pings, reconnects if needed and waits for the HAL to finish; just the number it
  // yields is dropped.
  forward(&IQelts::gestureSwitch, v);
  return -1;
}
static jint touchscreen_gesture_switch_export(JNIEnv*, jobject, jint v) {
  forward(&IQelts::gestureSwitchExport, v);
  return -1;
}
// With no arguments both parameter packs are empty, and forward calls the operation on the handle
// alone.
static jint touchscreen_sensor_rx_tx(JNIEnv*, jobject) { return forward(&IQelts::sensorRxTx); }
// The driver IC is reported as an integer code, not a name.
static jint touchscreen_get_driverIC_name(JNIEnv*, jobject) {
  return forward(&IQelts::getDriverIcName);
}
static jint touchscreen_edge_suppress_switch(JNIEnv*, jobject, jint v) {
  return forward(&IQelts::edgeSuppressSwitch, v);
}
static jint touchscreen_set_finger_gesture_switch(JNIEnv*, jobject, jint v) {
  return forward(&IQelts::setFingerGestureSwitch, v);
}

// Sends the array's contents as raw bytes. The length comes from the array, so zero bytes inside
// the name are kept and no terminator is needed. A null array answers -22, which differs from the
// -1 that forward gives for an unreachable HAL.
static jint touchscreen_set_app_name(JNIEnv* env, jobject, jbyteArray name) {
  ScopedByteArrayRO bytes(env, name);
  // Leaving here keeps the HAL from being called while a Java exception is pending.
  if (bytes.get() == nullptr) return -22;  // NullPointerException pending
  hidl_vec<uint8_t> vec;
  // The vector borrows the array's memory instead of copying it, so bytes must outlive vec.
  // Declaring bytes first ensures that, as locals are destroyed in reverse order. The const_cast
  // is there because setToExternal takes a non-const pointer.
  vec.setToExternal(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(bytes.get())),
                    bytes.size());
  // vec is passed as an lvalue, so forward hands on a reference. The operation returns a value, so
  // the call has completed before the borrowed bytes are released.
  return forward(&IQelts::setAppName, vec);
}

// The user-defined-gesture family is not supported by this controller: every
// entry answers -1 without touching the HAL.
#define UDG_INT(name, ...) \
  static jint touchscreen_user_define_gesture_##name(JNIEnv*, jobject, ##__VA_ARGS__) { return -1; }

// The ## in the macro removes the comma when no types are given: GetAttn expands to (JNIEnv*,
// jobject), SetThreshold to (JNIEnv*, jobject, jint). The types listed here must agree with the
// signature strings in method_table, such as jint with (I)I, because the cast to void* hides a
// mismatch from the compiler.
UDG_INT(SetThreshold, jint)
UDG_INT(WriteIndex, jint)
UDG_INT(WriteSignature, jbyteArray)
UDG_INT(SetgestureEnable, jint)
UDG_INT(Set_Enroll, jint)
UDG_INT(Set_Enable, jint)
UDG_INT(Set_Mode, jint)
UDG_INT(GetAttn)
UDG_INT(GetThreshold)
UDG_INT(GetScore)
UDG_INT(ReadIndex)
UDG_INT(ReadSignature, jbyteArray)
static jbyte touchscreen_user_define_gesture_ReadDetection(JNIEnv*, jobject) { return -1; }
// The macro resumes here. ReadDetection is written out by hand because its Java signature ()B
// needs a jbyte result, while UDG_INT produces jint; it keeps the same name prefix so that UDG can
// still build its table row.
UDG_INT(GetMaxSigLength)
UDG_INT(GetMaxNumberSigs)
UDG_INT(GetgestureEnable)
UDG_INT(GetCoordinates, jbyteArray)
UDG_INT(GetGesturePoints, jbyteArray)
UDG_INT(GetGesturePointsLength)
UDG_INT(GetMatchScore, jbyteArray, jbyteArray)
UDG_INT(SetEngineEnable, jint)
UDG_INT(SetDetectionEnable, jint)
UDG_INT(SetRegistrationEnable, jint)
UDG_INT(SetRegistrationBegin, jint)
UDG_INT(WriteTemplateIndex, jchar)
UDG_INT(SetTemplateValid, jint)
UDG_INT(ClearTemplate)
UDG_INT(ReadDetectionIndex)
UDG_INT(GetDetectionScore)
UDG_INT(GetRegistrationStatus)
UDG_INT(GetTemplateSize)
UDG_INT(ReadTemplateMaxIndex)
UDG_INT(ReadTemplateDetection)
UDG_INT(ReadTemplateValid)
UDG_INT(GetTraceSize)
UDG_INT(GetTraceData, jintArray, jintArray, jbyteArray)
UDG_INT(GetTemplateData, jfloatArray, jfloatArray, jbyteArray)
UDG_INT(WriteTemplateData, jfloatArray, jfloatArray, jbyteArray)

#undef UDG_INT

#define UDG(javaName, sig, name) \
  { javaName, sig, reinterpret_cast<void*>(touchscreen_user_define_gesture_##name) }

static const JNINativeMethod method_table[] = {
    {"nativeInit", "()V", reinterpret_cast<void*>(native_init)},
    {"nativeTouchScreenDclickEnable", "(I)I", reinterpret_cast<void*>(touchscreen_dclick_enable)},
    {"nativeTouchScreenLcdStateSet", "(I)I", reinterpret_cast<void*>(touchscreen_lcd_state_set)},
    {"nativeTouchScreenDclickSimulateSwitch", "(I)I",
     reinterpret_cast<void*>(touchscreen_dclick_simulate_switch)},
    {"nativeTouchScreenGlovesModeSwitch", "(I)I",
     reinterpret_cast<void*>(touchscreen_gloves_mode_switch)},
    {"nativeCallingSwitch", "(I)I", reinterpret_cast<void*>(touchscreen_calling_switch)},
    {"nativeTouchDclickSwitch", "(I)I", reinterpret_cast<void*>(touchscreen_dclick_switch)},
    {"nativeTouchSwipeWakeupSwitch", "(I)I",
     reinterpret_cast<void*>(touchscreen_swipe_wakeup_switch)},
    {"nativeTouchGestureSignSwitch", "(I)I",
     reinterpret_cast<void*>(touchscreen_gesture_sign_switch)},
    {"nativeTouchGestureLetterSwitch", "(I)I",
     reinterpret_cast<void*>(touchscreen_gesture_letter_switch)},
    {"nativeTouchGestureSwitch", "(I)I", reinterpret_cast<void*>(touchscreen_gesture_switch)},
    {"nativeTouchGestureSwitchexport", "(I)I",
     reinterpret_cast<void*>(touchscreen_gesture_switch_export)},
    {"nativeSensorRxTx", "()I", reinterpret_cast<void*>(touchscreen_sensor_rx_tx)},
    {"nativeGetDriverICName", "()I", reinterpret_cast<void*>(touchscreen_get_driverIC_name)},
    {"nativeTouchScreenEdgeSuppressSwitch", "(I)I",
     reinterpret_cast<void*>(touchscreen_edge_suppress_switch)},
    UDG("nativeUdgSetThreshold", "(I)I", SetThreshold),
    UDG("nativeUdgWriteIndex", "(I)I", WriteIndex),
    UDG("nativeUdgWriteSignature", "([B)I", WriteSignature),
    UDG("nativeUdgSetgestureEnable", "(I)I", SetgestureEnable),
    UDG("nativeUdgSetEnroll", "(I)I", Set_Enroll),
    UDG("nativeUdgSetEnable", "(I)I", Set_Enable),
    UDG("nativeUdgSetMode", "(I)I", Set_Mode),
    UDG("nativeUdgGetAttn", "()I", GetAttn),
    UDG("nativeUdgGetThreshold", "()I", GetThreshold),
    UDG("nativeUdgGetScore", "()I", GetScore),
    UDG("nativeUdgReadIndex", "()I", ReadIndex),
    UDG("nativeUdgReadSignature", "([B)I", ReadSignature),
    UDG("nativeUdgReadDetection", "()B", ReadDetection),
    UDG("nativeUdgGetMaxSigLength", "()I", GetMaxSigLength),
    UDG("nativeUdgGetMaxNumberSigs", "()I", GetMaxNumberSigs),
    UDG("nativeUdgGetgestureEnable", "()I", GetgestureEnable),
    UDG("nativeUdgGetCoordinates", "([B)I", GetCoordinates),
    UDG("nativeUdgGetGesturePoints", "([B)I", GetGesturePoints),
    UDG("nativeUdgGetGesturePointsLength", "()I", GetGesturePointsLength),
    UDG("nativeUdgGetMatchScore", "([B[B)I", GetMatchScore),
    UDG("nativeUdgSetEngineEnable", "(I)I", SetEngineEnable),
    UDG("nativeUdgSetDetectionEnable", "(I)I", SetDetectionEnable),
    UDG("nativeUdgSetRegistrationEnable", "(I)I", SetRegistrationEnable),
    UDG("nativeUdgSetRegistrationBegin", "(I)I", SetRegistrationBegin),
    UDG("nativeUdgWriteTemplateIndex", "(C)I", WriteTemplateIndex),
    UDG("nativeUdgSetTemplateValid", "(I)I", SetTemplateValid),
    UDG("nativeUdgClearTemplate", "()I", ClearTemplate),
    UDG("nativeUdgReadDetectionIndex", "()I", ReadDetectionIndex),
    UDG("nativeUdgGetDetectionScore", "()I", GetDetectionScore),
    UDG("nativeUdgGetRegistrationStatus", "()I", GetRegistrationStatus),
    UDG("nativeUdgGetTemplateSize", "()I", GetTemplateSize),
    UDG("nativeUdgReadTemplateMaxIndex", "()I", ReadTemplateMaxIndex),
    UDG("nativeUdgReadTemplateDetection", "()I", ReadTemplateDetection),
    UDG("nativeUdgReadTemplateValid", "()I", ReadTemplateValid),
    UDG("nativeUdgGetTraceSize", "()I", GetTraceSize),
    UDG("nativeUdgGetTraceData", "([I[I[B)I", GetTraceData),
    UDG("nativeUdgGetTemplateData", "([F[F[B)I", GetTemplateData),
    UDG("nativeUdgWriteTemplateData", "([F[F[B)I", WriteTemplateData),
    {"nativeSetAppName", "([B)I", reinterpret_cast<void*>(touchscreen_set_app_name)},
    {"nativeSetFingerGestureSwitch", "(I)I",
     reinterpret_cast<void*>(touchscreen_set_finger_gesture_switch)},
};

#undef UDG

// Binds the table to the Java class and passes the registration result on. The row count is
// computed from the array, so an added row needs no other change, but its name and signature must
// match a native method declared in that class.
int register_com_zelk_services_TouchScreenService(JNIEnv* env) {
  return registerNativeMethods(env, "com/zelk/services/touchscreen/TouchScreenService",
                               method_table, sizeof(method_table) / sizeof(method_table[0]));
}

}  // namespace android
