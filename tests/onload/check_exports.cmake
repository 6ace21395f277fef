cmake_policy(SET CMP0007 NEW)
# Fails unless the library exports exactly JNI_OnLoad and the nine
# registration routines.
execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" symbols "${symbols}")
string(REPLACE "\n" ";" symbols "${symbols}")
list(FILTER symbols EXCLUDE REGEX "^$")
list(SORT symbols)
set(expected
  "JNI_OnLoad"
  "android::register_com_android_server_biometrics_sensors_fingerprint_hidl_IconPolicy(JNIEnv_*)"
  "android::register_com_zelk_services_CapacityKeyService(JNIEnv_*)"
  "android::register_com_zelk_services_SarPowerStateService(JNIEnv_*)"
  "android::register_com_zelk_services_TZService(JNIEnv_*)"
  "android::register_com_zelk_services_TouchScreenService(JNIEnv_*)"
  "android::register_com_zelk_services_rms_util_JniTool(JNIEnv_*)"
  "android::register_com_zelk_services_vibrator_VibratorExtService(JNIEnv_*)"
  "android::register_com_zelk_services_vibrator_VibratorProService(JNIEnv_*)"
  "android::register_zelk_framework_pivot(JNIEnv_*)")
list(SORT expected)
if(NOT symbols STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n  got: ${symbols}\n  want: ${expected}")
endif()
