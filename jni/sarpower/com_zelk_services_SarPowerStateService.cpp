// SAR power service natives: the SAR power-detection sensor's enable switch
// and its RF detect state, one byte each through the driver's sysfs files.
#define LOG_TAG "_Z_SAR_POWER-JNI"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "native_registration.h"
#include "onload.h"
#include "platform/device_path.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace android {

using ::android::base::unique_fd;

static const char kSarEnablePath[] = "/sys/class/sarpower/sar-power/enable";
static const char kSarStatePath[] = "/sys/class/sarpower/sar-power/state";

// Writes "1" for 1 and "0" for anything else; 1 when the byte went out, -1
// when the file cannot be opened or the write fails.
static jint handle_sar_power_enable(JNIEnv*, jobject, jint enable) {
  const std::string path = devicePath(kSarEnablePath);
  unique_fd fd(open(path.c_str(), O_WRONLY));
  if (!fd.ok()) {
    ALOGE("open file %s error\n", path.c_str());
    return -1;
  }
  const char value = enable == 1 ? '1' : '0';
  ssize_t written = write(fd.get(), &value, 1);
  if (written < 0) {
    ALOGE("write file %s value %d error\n", path.c_str(), enable);
  }
  return static_cast<jint>(written);
}

// The first byte of the state file as a decimal digit (0 when it is not one
// or the file is empty); -1 when the file cannot be opened or read.
static jint init_sar_power_state(JNIEnv*, jobject) {
  char text[2] = {0, 0};
  int state = 0;
  const std::string path = devicePath(kSarStatePath);
  unique_fd fd(open(path.c_str(), O_RDONLY));
  if (!fd.ok()) {
    ALOGE("open file %s error\n", path.c_str());
    return -1;
  }
  if (read(fd.get(), text, 1) < 0) {
    ALOGE("reade file %s error %s \n", path.c_str(), strerror(errno));
    return -1;
  }
  if (text[0] >= '0' && text[0] <= '9') state = text[0] - '0';
  ALOGE("RF detect state = %d", state);
  return state;
}

static const JNINativeMethod method_table[] = {
    {"nativeHandleSarPowerEnable", "(I)I", reinterpret_cast<void*>(handle_sar_power_enable)},
    {"nativeInitSarPowerState", "()I", reinterpret_cast<void*>(init_sar_power_state)},
};

int register_com_zelk_services_SarPowerStateService(JNIEnv* env) {
  return registerNativeMethods(env, "com/zelk/services/sarpower/ZelkSarPowerStateService",
                               method_table, sizeof(method_table) / sizeof(method_table[0]));
}

}  // namespace android
