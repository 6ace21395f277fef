// Pro vibrator natives of the vibrator service: effects, game effects,
// amplitude, external control and trigger intensity, forwarded to the pro
// vibrator HAL. No handle is kept: every call looks the service up afresh and
// drops the reference before it returns.
#define LOG_TAG "_Z_VibratorService.pro"

#include <cstdint>

#include "native_registration.h"
#include "onload.h"
#include "platform/clock.h"
#include "platform/hal/IVib_Pro.h"
#include "platform/log.h"

namespace android {

using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::vendor::zelk::hardware::vibrator_pro::V1_0::IVib_Pro;
using VibStatus = ::android::hardware::vibrator::V1_0::Status;

// Gives an empty pointer when no service is found, so each caller tests it before use. Because
// nothing is cached, a restarted service is picked up by the next call, and the natives share no
// handle that would need a lock.
static sp<IVib_Pro> getVibPro() { return IVib_Pro::getService("default", false); }

// Some callers pass a Return<VibStatus>, which converts to the enum implicitly. That conversion is
// allowed only after isOk has succeeded.
static uint32_t statusCode(VibStatus status) { return static_cast<uint32_t>(status); }

// Milliseconds from the caller's request time to now, as the 32-bit value the
// log lines print. Unsigned arithmetic: any request time is harmless.
static int32_t costMs(jlong requestTime) {
  // The result means something only if requestTime was read from the same clock. With the clock at
  // 1025, a request time of 1000 gives 25, and one of 1030 wraps around and comes out as -5 after
  // the cast.
  uint64_t now = static_cast<uint64_t>(elapsedRealtime());
  return static_cast<int32_t>(now - static_cast<uint64_t>(requestTime));
}

// A call that did not go through must not have its value taken (that aborts);
// it is logged and the native answers its failure value.
static void logCallFailed(const char* operation) { ALOGW("Failed to call VibPro %s", operation); }

// JNI_FALSE stands for three cases: no service, a call that failed in transport, and a service
// that said no. Only the log tells them apart.
static jboolean supportsAmplitudeControl(JNIEnv*, jobject) {
  sp<IVib_Pro> hal = getVibPro();
  if (hal == nullptr) {
    ALOGD("VibPro Service is NULL");
    return JNI_FALSE;
  }
  Return<bool> answer = hal->supportsAmplitudeControl();
  if (!answer.isOk()) {
    logCallFailed("supportsAmplitudeControl");
    return JNI_FALSE;
  }
  return static_cast<bool>(answer) ? JNI_TRUE : JNI_FALSE;
}

// Shared by both amplitude setters: same trace line, same failure line.
static void setAmplitudeWith(Return<VibStatus> (IVib_Pro::*op)(int32_t), const char* operation,
                             jint amplitude) {
  sp<IVib_Pro> hal = getVibPro();
  // Printed before the null test, so the request shows up in the log even without a service. A
  // negative amplitude prints as a large number, -1 as 4294967295, while the service receives the
  // signed value.
  ALOGE("VibPro jni set amplify, (%u)", static_cast<uint32_t>(amplitude));
  if (hal == nullptr) {
    ALOGD("VibPro Service is NULL");
    return;
  }
  Return<VibStatus> status = ((*hal).*op)(amplitude);
  if (!status.isOk()) {
    logCallFailed(operation);
    return;
  }
  // The comparison takes the value out of the Return, so it must follow the isOk test. The Java
  // methods return void, so a refusal is visible only in the log.
  if (status != VibStatus::OK) {
    ALOGE("Failed to set vibrator amplitude (%u).", statusCode(status));
  }
}

static void setAmplitude(JNIEnv*, jobject, jint amplitude) {
  setAmplitudeWith(&IVib_Pro::setAmplitude, "setAmplitude", amplitude);
}

// Differs from setAmplitude only in the HAL operation and in the name printed when the transport
// fails; the refusal line does not show which setter was used.
static void setMountingAmplitude(JNIEnv*, jobject, jint amplitude) {
  setAmplitudeWith(&IVib_Pro::setMountingAmplitude, "setMountingAmplitude", amplitude);
}

// Returns the effect length that the service hands to the callback, or -1 when the service is
// absent, the call fails in transport or the status is not OK. Effect, strength and timeout are
// not range-checked here.
static jlong vibrate(JNIEnv*, jobject, jint effect, jlong timeoutMs, jint strength,
                     jlong requestTime) {
  // The service takes the timeout as 32 bits; the log lines print those bits.
  const uint32_t timeout32 = static_cast<uint32_t>(timeoutMs);
  // Logged before the lookup, so the cost covers the time from the Java request to this point and
  // none of the HAL's work. A timeoutMs of 5000 prints as 5000, and one of 4294967295 prints as
  // -1.
  ALOGD("vibrate called, effect: %d , timeoutMs: %d ,strength: %d ,cost: %d ms\n", effect,
        static_cast<int32_t>(timeout32), strength, costMs(requestTime));
  sp<IVib_Pro> hal = getVibPro();
  if (hal == nullptr) {
    ALOGD("VibPro Service is NULL");
    return -1;
  }
  // These starting values survive if the callback never runs, and on their own they would read as
  // success with length 0. That is why the transport result is tested before status.
  VibStatus status = VibStatus::OK;
  uint32_t lengthMs = 0;
  // HIDL runs the callback before the call returns, so capturing the two locals by reference is
  // valid.
  Return<void> ret =
      hal->vibrate(effect, timeout32, strength, [&status, &lengthMs](VibStatus s, uint32_t length) {
        status = s;
        lengthMs = length;
      });
  if (!ret.isOk()) {
    ALOGW("Failed to perform effect : %d", effect);
    return -1;
  }
  if (status != VibStatus::OK) {
    ALOGE("Failed to perform haptic effect: effect= %d, timeoutMs= %d strength= %d, error=(%u).",
          effect, static_cast<int32_t>(timeout32), strength, statusCode(status));
    return -1;
  }
  return static_cast<jlong>(lengthMs);  // zero-extended: a long effect is not a failure
}

// Follows the same steps as vibrate, but the service receives the effect alone, with no timeout or
// strength; requestTime is used just for the log line.
static jlong gameVibrate(JNIEnv*, jobject, jint effect, jlong requestTime) {
  ALOGD("game vibrate called,effectID: %d ,cost: %d ms\n", effect, costMs(requestTime));
  sp<IVib_Pro> hal = getVibPro();
  if (hal == nullptr) {
    ALOGE("VibPro Service is NULL");
    return -1;
  }
  ALOGD("VibPro hidl call start");
  VibStatus status = VibStatus::OK;
  uint32_t lengthMs = 0;
  Return<void> ret = hal->gameVibrate(effect, [&status, &lengthMs](VibStatus s, uint32_t length) {
    status = s;
    lengthMs = length;
  });
  // Together with the start line this brackets the HAL call, so log timestamps show how long it
  // took. It comes before the checks and is therefore printed for failed calls too.
  ALOGD("VibPro hidl call end");
  if (!ret.isOk()) {
    ALOGW("Failed to perform game vibrator effect : %d", effect);
    return -1;
  }
  if (status != VibStatus::OK) {
    ALOGE("Failed to perform game vibrator effect: effect= %d, error=(%u).", effect,
          statusCode(status));
    return -1;
  }
  // Widened from unsigned, so a length of 3000000000 stays positive and a negative result can only
  // mean failure.
  return static_cast<jlong>(lengthMs);
}

// No record of running effects is kept here, so the request goes to the service whether or not
// anything was started. A failure is logged and not reported to Java.
static void cancel(JNIEnv*, jobject) {
  sp<IVib_Pro> hal = getVibPro();
  if (hal == nullptr) {
    ALOGD("VibPro Service is NULL");
    return;
  }
  Return<VibStatus> status = hal->cancel();
  if (!status.isOk()) {
    logCallFailed("cancel");
    return;
  }
  if (status != VibStatus::OK) {
    ALOGE("Failed to cancel vibrate (%u).", statusCode(status));
  }
}

static jboolean vibratorProSupportsExternalControl(JNIEnv*, jobject) {
  ALOGE("vibratorPro jni support external conctrol");
  sp<IVib_Pro> hal = getVibPro();
  if (hal == nullptr) {
    ALOGD("VibPro Service is NULL");
    return JNI_FALSE;
  }
  Return<bool> answer = hal->supportsExternalControl();
  if (!answer.isOk()) {
    logCallFailed("supportsExternalControl");
    return JNI_FALSE;
  }
  return static_cast<bool>(answer) ? JNI_TRUE : JNI_FALSE;
}

static void vibratorProSetExternalControl(JNIEnv*, jobject, jboolean enabled) {
  sp<IVib_Pro> hal = getVibPro();
  ALOGE("VibPro jni set ExternalControl, (%u)", static_cast<uint32_t>(enabled));
  if (hal == nullptr) {
    ALOGD("VibPro Service is NULL");
    return;
  }
  // Turns the byte into a real bool. An enabled value of 2 is logged as 2 but sent as true.
  Return<VibStatus> status = hal->setExternalControl(enabled != JNI_FALSE);
  if (!status.isOk()) {
    logCallFailed("setExternalControl");
    return;
  }
  if (status != VibStatus::OK) {
    ALOGE("Failed to set vibrator external control (%u).", statusCode(status));
  }
}

// Answers the size reported by the service, or -1 for every kind of failure. Once the characters
// are obtained there is no early return, so the single release at the end covers each outcome.
static jlong vibratorProGetWavEffectSizeBytes(JNIEnv* env, jobject, jstring name) {
  // A null String would crash GetStringUTFChars; it fails like a string whose
  // characters cannot be obtained.
  const char* chars = name != nullptr ? env->GetStringUTFChars(name, nullptr) : nullptr;
  // Nothing was obtained on this path, so there is nothing to release.
  if (chars == nullptr) {
    ALOGE("Fail to get String from vibratorService");
    return -1;
  }
  // Starts as the failure value; only the branch with a valid size overwrites it.
  jlong answer = -1;
  sp<IVib_Pro> hal = getVibPro();
  if (hal == nullptr) {
    ALOGD("VibPro Service is NULL");
  } else {
    // The HIDL string is a copy, destroyed once the call returns.
    Return<int32_t> size = hal->getWavEffectSizeBytes(hidl_string(chars));
    if (!size.isOk()) {
      logCallFailed("getWavEffectSizeBytes");
    } else if (static_cast<int32_t>(size) < 0) {
      ALOGE("Fail to get wav file size");
    } else {
      // Only sizes of zero or more get here, so a size of 0 is returned as a valid answer and not
      // as a failure.
      ALOGD("file size %d", static_cast<int32_t>(size));
      answer = static_cast<int32_t>(size);
    }
  }
  // name cannot be null here, since a null name leaves chars null and returns earlier. The release
  // must come after the HAL call, which builds its string from chars.
  env->ReleaseStringUTFChars(name, chars);
  return answer;
}

// The gear is sent as the signed value it arrived as, without a range check; only the trace line
// shows it as unsigned.
static void vibratorProSetTriggerIntensity(JNIEnv*, jobject, jint gear) {
  sp<IVib_Pro> hal = getVibPro();
  ALOGE("VibPro jni set trigger intensity, gear:, (%u)", static_cast<uint32_t>(gear));
  if (hal == nullptr) {
    ALOGD("VibPro Service is NULL");
    return;
  }
  Return<VibStatus> status = hal->setTriggerIntensity(gear);
  if (!status.isOk()) {
    logCallFailed("setTriggerIntensity");
    return;
  }
  if (status != VibStatus::OK) {
    ALOGE("Failed to set vibrator trigger intensity (%u).", statusCode(status));
  }
}

// The service's boolean goes to Java as it came, without being inverted. JNI_FALSE is also the
// answer when the service is absent or the call fails.
static jboolean vibratorProIsEffectNoSupported(JNIEnv*, jobject, jint effect) {
  ALOGE("vibratorPro jni is effect support, %d", effect);
  sp<IVib_Pro> hal = getVibPro();
  if (hal == nullptr) {
    ALOGD("VibPro Service is NULL");
    return JNI_FALSE;
  }
  Return<bool> answer = hal->isEffectNoSupported(effect);
  if (!answer.isOk()) {
    logCallFailed("isEffectNoSupported");
    return JNI_FALSE;
  }
  return static_cast<bool>(answer) ? JNI_TRUE : JNI_FALSE;
}

// Each signature must match its function's parameters, since the casts hide a mismatch: (IJIJ)J is
// vibrate's jint, jlong, jint, jlong with a jlong result.
static const JNINativeMethod method_table[] = {
    {"vibratorProIsSupportAmplitudeControl", "()Z",
     reinterpret_cast<void*>(supportsAmplitudeControl)},
    {"vibratorProSetAmplitude", "(I)V", reinterpret_cast<void*>(setAmplitude)},
    {"vibratorProSetMountingAmplitude", "(I)V", reinterpret_cast<void*>(setMountingAmplitude)},
    {"vibratorProVibrate", "(IJIJ)J", reinterpret_cast<void*>(vibrate)},
    {"vibratorProGameVibrate", "(IJ)J", reinterpret_cast<void*>(gameVibrate)},
    {"vibratorProCancel", "()V", reinterpret_cast<void*>(cancel)},
    {"vibratorProSupportsExternalControl", "()Z",
     reinterpret_cast<void*>(vibratorProSupportsExternalControl)},
    {"vibratorProSetExternalControl", "(Z)V",
     reinterpret_cast<void*>(vibratorProSetExternalControl)},
    {"vibratorProGetWavEffectSizeBytes", "(Ljava/lang/String;)J",
     reinterpret_cast<void*>(vibratorProGetWavEffectSizeBytes)},
    {"vibratorProSetTriggerIntensity", "(I)V",
     reinterpret_cast<void*>(vibratorProSetTriggerIntensity)},
    {"vibratorProIsEffectNoSupported", "(I)Z",
     reinterpret_cast<void*>(vibratorProIsEffectNoSupported)},
};

// Binds to the same Java class as the extended vibrator natives; the vibratorPro and vibratorExt
// name prefixes keep the two tables from claiming the same method.
int register_com_zelk_services_vibrator_VibratorProService(JNIEnv* env) {
  return registerNativeMethods(env, "com/android/server/vibrator/ZelkVibratorServiceImpl",
                               method_table, sizeof(method_table) / sizeof(method_table[0]));
}

}  // namespace android
