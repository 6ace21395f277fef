// Library entry: binds the native methods of the system services' classes.
#define LOG_TAG nullptr

#include "onload.h"

#include "platform/log.h"

using namespace android;

extern "C" ZELK_EXPORT jint JNI_OnLoad(JavaVM* vm, void* /* reserved */) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
    ALOGE("GetEnv failed!");
    return -1;
  }

  // A failed registration is logged by registerNativeMethods and does not
  // stop the ones after it; a missing class aborts there.
  register_com_zelk_services_TouchScreenService(env);
  register_com_zelk_services_CapacityKeyService(env);
  register_com_zelk_services_SarPowerStateService(env);
  register_com_zelk_services_TZService(env);
  register_android_server_am_ZcodeCommandImplEx(env);
  register_zelk_framework_pivot(env);
  register_com_zelk_services_vibrator_VibratorProService(env);
  register_com_zelk_services_vibrator_VibratorExtService(env);
  register_com_zelk_services_rms_util_JniTool(env);
  register_com_android_server_biometrics_sensors_fingerprint_hidl_IconPolicy(env);

  return JNI_VERSION_1_4;
}
