// Pro vibrator HAL client interface, vendor.zelk.hardware.vibrator_pro@1.0.
#pragma once

#ifdef __ANDROID__
#include <android/hardware/vibrator/1.0/types.h>
#include <vendor/zelk/hardware/vibrator_pro/1.0/IVib_Pro.h>
#else

#include <cstdint>
#include <functional>
#include <string>

#include "platform/hidl.h"

namespace android::hardware::vibrator::V1_0 {
// Status type of the platform vibrator HAL, used by the pro HAL's answers.
enum class Status : uint32_t {
  // Zero is what a value-initialised Status holds, and Return fills a failed call's value that
  // way; its accessors keep that false OK from reaching a caller.
  OK = 0,
  UNKNOWN_ERROR = 1,
  BAD_VALUE = 2,
  UNSUPPORTED_OPERATION = 3,
};
}  // namespace android::hardware::vibrator::V1_0

namespace vendor::zelk::hardware::vibrator_pro::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::vibrator::V1_0::Status;

// Status here means the vibrator enum, not the transport class android::hardware::Status. A
// Return<Status> can be built from either: the enum carries the HAL's answer, the class the
// outcome of the transport.
struct IVib_Pro : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "vendor.zelk.hardware.vibrator_pro@1.0::IVib_Pro";

  using vibrate_cb = std::function<void(Status status, uint32_t lengthMs)>;
  using gameVibrate_cb = std::function<void(Status status, uint32_t lengthMs)>;

  virtual Return<bool> supportsAmplitudeControl() = 0;
  virtual Return<Status> setAmplitude(int32_t amplitude) = 0;
  virtual Return<Status> setMountingAmplitude(int32_t amplitude) = 0;
  // Two results do not fit in one Return, so they go to the callback. The Return<void> tells only
  // whether the call went through: it can be ok while the callback gets UNSUPPORTED_OPERATION.
  virtual Return<void> vibrate(int32_t effect, uint32_t timeoutMs, int32_t strength,
                               vibrate_cb _hidl_cb) = 0;
  virtual Return<void> gameVibrate(int32_t effect, gameVibrate_cb _hidl_cb) = 0;
  virtual Return<Status> cancel() = 0;
  virtual Return<bool> supportsExternalControl() = 0;
  virtual Return<Status> setExternalControl(bool enabled) = 0;
  // On the host hidl_string copies the text and turns a null char pointer into an empty string, so
  // an implementation never sees a null name.
  virtual Return<int32_t> getWavEffectSizeBytes(const hidl_string& name) = 0;
  virtual Return<Status> setTriggerIntensity(int32_t gear) = 0;
  virtual Return<bool> isEffectNoSupported(int32_t effect) = 0;

  static sp<IVib_Pro> getService(const std::string& serviceName = "default", bool getStub = false);
  static sp<IVib_Pro> tryGetService(const std::string& serviceName = "default",
                                    bool getStub = false);
};

}  // namespace vendor::zelk::hardware::vibrator_pro::V1_0

#endif  // __ANDROID__
