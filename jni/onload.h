// Registration routines of the library's Java classes, called by JNI_OnLoad
// in this order. Each binds one native-method table to one class and returns
// registerNativeMethods' result (native_registration.h).
#pragma once

#include <jni.h>

#define ZELK_EXPORT __attribute__((visibility("default")))

namespace android {

ZELK_EXPORT int register_com_zelk_services_TouchScreenService(JNIEnv* env);
ZELK_EXPORT int register_com_zelk_services_CapacityKeyService(JNIEnv* env);
ZELK_EXPORT int register_com_zelk_services_SarPowerStateService(JNIEnv* env);
ZELK_EXPORT int register_com_zelk_services_TZService(JNIEnv* env);
// Lives in the sibling library libzcodecommand.
int register_android_server_am_ZcodeCommandImplEx(JNIEnv* env);
ZELK_EXPORT int register_zelk_framework_pivot(JNIEnv* env);
ZELK_EXPORT int register_com_zelk_services_vibrator_VibratorProService(JNIEnv* env);
ZELK_EXPORT int register_com_zelk_services_vibrator_VibratorExtService(JNIEnv* env);
ZELK_EXPORT int register_com_zelk_services_rms_util_JniTool(JNIEnv* env);
ZELK_EXPORT int register_com_android_server_biometrics_sensors_fingerprint_hidl_IconPolicy(
    JNIEnv* env);

}  // namespace android
