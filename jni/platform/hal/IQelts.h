// Touchscreen HAL client interface, vendor.zelk.hardware.qelts@1.0.
#pragma once

#ifdef __ANDROID__
#include <vendor/zelk/hardware/qelts/1.0/IQelts.h>
#else

#include <cstdint>
#include <string>

#include "platform/hidl.h"

namespace vendor::zelk::hardware::qelts::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

// Host declaration of the interface. The Android branch takes the same names from the HAL's own
// header, so a signature changed here alone can compile on the host and fail there.
struct IQelts : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "vendor.zelk.hardware.qelts@1.0::IQelts";

  virtual Return<int32_t> gestureSwitch(int32_t value) = 0;
  virtual Return<int32_t> gestureSwitchExport(int32_t value) = 0;
  // The number is the HAL's own answer, apart from transport: a result of -1 still arrives in an
  // ok Return, while a failed call has no number to read.
  virtual Return<int32_t> sensorRxTx() = 0;
  virtual Return<int32_t> dclickEnable(int32_t value) = 0;
  virtual Return<int32_t> edgeSuppressSwitch(int32_t value) = 0;
  virtual Return<int32_t> gestureSignSwitch(int32_t value) = 0;
  virtual Return<int32_t> gestureLetterSwitch(int32_t value) = 0;
  virtual Return<int32_t> lcdStateSet(int32_t value) = 0;
  virtual Return<int32_t> dclickSimulateSwitch(int32_t value) = 0;
  virtual Return<int32_t> glovesModeSwitch(int32_t value) = 0;
  virtual Return<int32_t> callingSwitch(int32_t value) = 0;
  virtual Return<int32_t> dclickSwitch(int32_t value) = 0;
  virtual Return<int32_t> swipeWakeupSwitch(int32_t value) = 0;
  virtual Return<int32_t> getDriverIcName() = 0;
  // Takes bytes with an explicit size, so a terminating zero is part of the name only if the
  // caller counts it in.
  virtual Return<int32_t> setAppName(const hidl_vec<uint8_t>& name) = 0;
  virtual Return<int32_t> setFingerGestureSwitch(int32_t value) = 0;

  static sp<IQelts> getService(const std::string& serviceName = "default", bool getStub = false);
  static sp<IQelts> tryGetService(const std::string& serviceName = "default", bool getStub = false);
};

}  // namespace vendor::zelk::hardware::qelts::V1_0

#endif  // __ANDROID__
