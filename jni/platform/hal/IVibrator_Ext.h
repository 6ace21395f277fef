// Extended vibrator HAL client interface, vendor.zelk.hardware.vibrator_ext@1.0.
#pragma once

#ifdef __ANDROID__
#include <vendor/zelk/hardware/vibrator_ext/1.0/IVibrator_Ext.h>
#else

#include <cstdint>
#include <functional>
#include <string>

#include "platform/hidl.h"

namespace vendor::zelk::hardware::vibrator_ext::V1_0 {

using ::android::sp;
using ::android::hardware::Return;

// The extended HAL's own status: 0 is success.
enum class Status : uint32_t {
  // The numbers match the platform vibrator's Status, but the two enums are unrelated types:
  // comparing or assigning across them needs a cast.
  OK = 0,
  UNKNOWN_ERROR = 1,
  BAD_VALUE = 2,
  UNSUPPORTED_OPERATION = 3,
};

struct IVibrator_Ext : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "vendor.zelk.hardware.vibrator_ext@1.0::IVibrator_Ext";

  using perform_cb = std::function<void(Status status, uint32_t lengthMs)>;

  virtual Return<Status> on(uint32_t timeoutMs) = 0;
  virtual Return<Status> off() = 0;
  virtual Return<bool> supportsAmplitudeControl() = 0;
  // An int passed here is cut to eight bits without an error: 300 arrives as 44. A range check has
  // to come before the conversion.
  virtual Return<Status> setAmplitude(uint8_t amplitude) = 0;
  // The length comes only through the callback, so a caller needs a value set beforehand in case
  // the call fails in transport and the callback does not run.
  virtual Return<void> perform(int32_t effect, int32_t strength, perform_cb _hidl_cb) = 0;
  virtual Return<bool> supportsExternalControl() = 0;
  virtual Return<Status> setExternalControl(bool enabled) = 0;
  virtual Return<Status> setTriggerIntensity(uint8_t gear) = 0;

  static sp<IVibrator_Ext> getService(const std::string& serviceName = "default",
                                      bool getStub = false);
  static sp<IVibrator_Ext> tryGetService(const std::string& serviceName = "default",
                                         bool getStub = false);
};

}  // namespace vendor::zelk::hardware::vibrator_ext::V1_0

#endif  // __ANDROID__
