// Capacitive key HAL client interface, vendor.zelk.hardware.capacity_key@1.0.
#pragma once

#ifdef __ANDROID__
#include <vendor/zelk/hardware/capacity_key/1.0/ICapacityKey.h>
#else

#include <cstdint>
#include <string>

#include "platform/hidl.h"

namespace vendor::zelk::hardware::capacity_key::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

// Both calls answer in a Return, so a dead HAL and a HAL that answers with an error number stay
// distinct. Converting a failed Return to int32_t aborts the process, so callers test isOk() or
// use withDefault() first.
struct ICapacityKey : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "vendor.zelk.hardware.capacity_key@1.0::ICapacityKey";

  virtual Return<int32_t> setSensitivity(int32_t first, int32_t second) = 0;
  // The vector may be a view of the caller's bytes, so an implementation that keeps the state must
  // copy it.
  virtual Return<int32_t> setServiceState(const hidl_vec<uint8_t>& state) = 0;

  static sp<ICapacityKey> getService(const std::string& serviceName = "default",
                                     bool getStub = false);
  static sp<ICapacityKey> tryGetService(const std::string& serviceName = "default",
                                        bool getStub = false);
};

}  // namespace vendor::zelk::hardware::capacity_key::V1_0

#endif  // __ANDROID__
