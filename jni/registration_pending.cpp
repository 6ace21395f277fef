// Development scaffolding: weak registration routines for the bridges that
// have not landed yet, so the library links while they are written. Each
// bridge's own strong definition replaces its entry here; this file goes
// away when the last one lands.
#include "onload.h"

#define ZELK_PENDING(name) \
  __attribute__((weak)) int name(JNIEnv*) { return 0; }

namespace android {
ZELK_PENDING(register_com_zelk_services_SarPowerStateService)
ZELK_PENDING(register_com_zelk_services_TZService)
ZELK_PENDING(register_zelk_framework_pivot)
ZELK_PENDING(register_com_zelk_services_vibrator_VibratorProService)
ZELK_PENDING(register_com_zelk_services_vibrator_VibratorExtService)
ZELK_PENDING(register_com_zelk_services_rms_util_JniTool)
ZELK_PENDING(register_com_android_server_biometrics_sensors_fingerprint_hidl_IconPolicy)
}  // namespace android
