// Extended vibrator natives of the vibrator service, forwarded to the extended
// vibrator HAL through halCall, which reconnects and retries. This file adds
// the argument narrowing, the effect checks and the mapping of answers to Java
// values.
#define LOG_TAG "VibratorService_Ext"

#include <cstdint>

#include "native_registration.h"
#include "onload.h"
#include "platform/clock.h"
#include "platform/hal/IVibrator_Ext.h"
#include "platform/log.h"
#include "vibrator/VibratorExtHalCall.h"

namespace android {

using ::android::hardware::Return;
using ::vendor::zelk::hardware::vibrator_ext::V1_0::IVibrator_Ext;
using ExtStatus = ::vendor::zelk::hardware::vibrator_ext::V1_0::Status;

// The base interface's liveness call, named on IVibrator_Ext so that halCall
// looks up the extended service. vibratorExtExists and vibratorExtInit both
// pass it and so share one handle.
static constexpr Return<void> (IVibrator_Ext::*kPing)() = &IVibrator_Ext::ping;

// A status operation's result: the service's status when the call went
// through, else 1.
static uint32_t statusOf(const Return<ExtStatus>& ret) {
  if (!ret.isOk()) return 1;
  return static_cast<uint32_t>(static_cast<ExtStatus>(ret));
}

// A boolean operation's result: true only when the call went through and the
// service said true.
static jboolean answerOf(const Return<bool>& ret) {
  return ret.isOk() && static_cast<bool>(ret) ? JNI_TRUE : JNI_FALSE;
}

static int32_t costMs(jlong requestTime) {
  uint64_t now = static_cast<uint64_t>(elapsedRealtime());
  return static_cast<int32_t>(now - static_cast<uint64_t>(requestTime));
}

// The perform-type natives' shared ending: maps the wrapper's result and the
// callback's status to the effect length or -1.
static jlong performResult(const Return<void>& ret, ExtStatus status, uint32_t lengthMs,
                           int32_t effect, jlong effectForLog, const jint* strength) {
  if (!ret.isOk()) {
    ALOGW("Failed to perform effect (%d)", effect);
    return -1;
  }
  if (status == ExtStatus::UNSUPPORTED_OPERATION) return -1;  // expected; not worth a line
  if (status != ExtStatus::OK) {
    if (strength != nullptr) {
      ALOGE("Failed to perform haptic effect: effect=%ld, strength=%d, error=%u).",
            static_cast<long>(effectForLog), *strength, static_cast<uint32_t>(status));
    } else {
      ALOGE("Failed to perform haptic effect: effect=%ld, error=%u).",
            static_cast<long>(effectForLog), static_cast<uint32_t>(status));
    }
    return -1;
  }
  return static_cast<jlong>(lengthMs);  // zero-extended: a long effect is not a failure
}

static void logInvalidEffect(int32_t effect) {
  ALOGW("Unable to perform haptic effect, invalid effect ID (%d)", effect);
}

static jboolean vibratorExtExists(JNIEnv*, jobject) {
  ALOGE("vibrator jni exists");
  return halCall(kPing).isOk() ? JNI_TRUE : JNI_FALSE;
}

static void vibratorExtInit(JNIEnv*, jobject) {
  ALOGE("vibrator jni init");
  // The answer does not matter here, but a failed result must be looked at
  // before it is dropped.
  halCall(kPing).isOk();
}

static void vibratorExtOn(JNIEnv*, jobject, jlong timeoutMs) {
  ALOGE("vibrator on, (%u)", static_cast<uint32_t>(timeoutMs));
  uint32_t status = statusOf(halCall(&IVibrator_Ext::on, timeoutMs));
  if (status != 0) ALOGE("vibratorOn command failed (%u).", status);
}

static void vibratorExtCancel(JNIEnv*, jobject) {
  ALOGE("vibrator jni off");
  uint32_t status = statusOf(halCall(&IVibrator_Ext::off));
  if (status != 0) ALOGE("vibratorOff command failed (%u).", status);
}

static jboolean vibratorExtIsSupportAmplitudeControl(JNIEnv*, jobject) {
  ALOGE("vibrator jni support amp");
  return answerOf(halCall(&IVibrator_Ext::supportsAmplitudeControl));
}

// Amplitude and gear go to the service as their low 8 bits; both setters
// forward an unsigned 32-bit value and so share one handle.
static void vibratorExtSetAmplitude(JNIEnv*, jobject, jint amplitude) {
  uint32_t value = static_cast<uint32_t>(amplitude);
  ALOGE("vibrator jni set amplify, (%u)", value);
  uint32_t status = statusOf(halCall(&IVibrator_Ext::setAmplitude, value));
  if (status != 0) ALOGE("Failed to set vibrator amplitude (%u).", status);
}

static jlong vibratorExtPerformEffect(JNIEnv*, jobject, jlong effect, jint strength) {
  int32_t effect32 = static_cast<int32_t>(effect);
  ALOGE("vibrator jni perform enter, effect (%d)", effect32);
  if (effect < 1) {
    logInvalidEffect(effect32);
    return -1;
  }
  int32_t strength32 = strength;
  ExtStatus status = ExtStatus::OK;
  uint32_t lengthMs = 0;
  auto onResult = [&status, &lengthMs](ExtStatus s, uint32_t length) {
    status = s;
    lengthMs = length;
  };
  Return<void> ret = halCall(&IVibrator_Ext::perform, effect32, strength32, onResult);
  return performResult(ret, status, lengthMs, effect32, effect, &strength);
}

// timeoutMs is only checked and logged: perform takes no duration.
static jlong vibratorExtVibrate(JNIEnv*, jobject, jint effect, jlong timeoutMs, jint strength,
                                jlong requestTime) {
  ALOGE("vibrateExt jni enter, effect (%d), timeoutMs (%ld), cost: %d ms", effect,
        static_cast<long>(timeoutMs), costMs(requestTime));
  if (effect < 0 || timeoutMs == 0) {
    logInvalidEffect(effect);
    return -1;
  }
  int32_t effect32 = effect;
  int32_t strength32 = strength;
  ExtStatus status = ExtStatus::OK;
  uint32_t lengthMs = 0;
  auto onResult = [&status, &lengthMs](ExtStatus s, uint32_t length) {
    status = s;
    lengthMs = length;
  };
  Return<void> ret = halCall(&IVibrator_Ext::perform, effect32, strength32, onResult);
  return performResult(ret, status, lengthMs, effect32, effect, &strength);
}

static jlong vibratorExtGameVibrate(JNIEnv*, jobject, jint effect, jlong requestTime) {
  ALOGE("gameVibrateExt jni enter, effect (%d), cost: %d ms", effect, costMs(requestTime));
  if (effect < 1) {
    logInvalidEffect(effect);
    return -1;
  }
  int32_t effect32 = effect;
  int32_t strength = 255;  // game effects always play at full strength
  ExtStatus status = ExtStatus::OK;
  uint32_t lengthMs = 0;
  auto onResult = [&status, &lengthMs](ExtStatus s, uint32_t length) {
    status = s;
    lengthMs = length;
  };
  Return<void> ret = halCall(&IVibrator_Ext::perform, effect32, strength, onResult);
  return performResult(ret, status, lengthMs, effect32, effect, nullptr);
}

static jboolean vibratorExtSupportsExternalControl(JNIEnv*, jobject) {
  ALOGE("vibrator jni support external conctrol");
  return answerOf(halCall(&IVibrator_Ext::supportsExternalControl));
}

static void vibratorExtSetExternalControl(JNIEnv*, jobject, jboolean enabled) {
  uint32_t value = enabled;  // any nonzero byte enables
  ALOGE("vibrator jni external conctrol (%u)", value);
  uint32_t status = statusOf(halCall(&IVibrator_Ext::setExternalControl, value));
  if (status != 0) ALOGE("Failed to set vibrator external control (%u).", status);
}

static void vibratorExtSetTriggerIntensity(JNIEnv*, jobject, jint gear) {
  uint32_t value = static_cast<uint32_t>(gear);
  ALOGE("vibrator jni set trigger intensity, gear: (%u)", value);
  uint32_t status = statusOf(halCall(&IVibrator_Ext::setTriggerIntensity, value));
  if (status != 0) ALOGE("Failed to set vibrator trigger intensity (%u).", status);
}

static const JNINativeMethod method_table[] = {
    {"vibratorExtExists", "()Z", reinterpret_cast<void*>(vibratorExtExists)},
    {"vibratorExtInit", "()V", reinterpret_cast<void*>(vibratorExtInit)},
    {"vibratorExtOn", "(J)V", reinterpret_cast<void*>(vibratorExtOn)},
    {"vibratorExtCancel", "()V", reinterpret_cast<void*>(vibratorExtCancel)},
    {"vibratorExtIsSupportAmplitudeControl", "()Z",
     reinterpret_cast<void*>(vibratorExtIsSupportAmplitudeControl)},
    {"vibratorExtSetAmplitude", "(I)V", reinterpret_cast<void*>(vibratorExtSetAmplitude)},
    {"vibratorExtPerformEffect", "(JI)J", reinterpret_cast<void*>(vibratorExtPerformEffect)},
    {"vibratorExtVibrate", "(IJIJ)J", reinterpret_cast<void*>(vibratorExtVibrate)},
    {"vibratorExtGameVibrate", "(IJ)J", reinterpret_cast<void*>(vibratorExtGameVibrate)},
    {"vibratorExtSupportsExternalControl", "()Z",
     reinterpret_cast<void*>(vibratorExtSupportsExternalControl)},
    {"vibratorExtSetExternalControl", "(Z)V",
     reinterpret_cast<void*>(vibratorExtSetExternalControl)},
    {"vibratorExtSetTriggerIntensity", "(I)V",
     reinterpret_cast<void*>(vibratorExtSetTriggerIntensity)},
};

int register_com_zelk_services_vibrator_VibratorExtService(JNIEnv* env) {
  return registerNativeMethods(env, "com/android/server/vibrator/ZelkVibratorServiceImpl",
                               method_table, sizeof(method_table) / sizeof(method_table[0]));
}

}  // namespace android
