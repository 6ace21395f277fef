// halCall: every call of the extended vibrator bridge to the extended vibrator
// HAL goes through here. The service is looked up on first use; each call makes
// at most two attempts and looks the service up again after each failed one.
#pragma once

#include <mutex>
#include <utility>

#include "platform/hal/IVibrator_Ext.h"
#include "platform/hidl.h"
#include "platform/log.h"

namespace android {
namespace vibrator_ext {

// The wrapper logs under the bridge's tag whatever file includes it.
inline constexpr const char* kHalCallLogTag = "VibratorService_Ext";
inline constexpr int kHalCallAttempts = 2;

// Result of a call that never reached the service: EX_NULL_POINTER and a zero
// value (status 0, false).
template <typename R>
::android::hardware::Return<R> missingServiceReturn() {
  return ::android::hardware::Return<R>(
      ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_NULL_POINTER));
}

}  // namespace vibrator_ext

// Calls `fn` on the service with `args` converted to the operation's parameter
// types (so a long timeout or an int amplitude is narrowed here).
//
// Each instantiation (result, interface, parameter types, forwarded argument
// types) owns its handle `sHal` and the flag `sAvailable`:
//  - both are set once, on the first call, under the thread-safe function-local
//    static initialisation: `sHal` by getService, `sAvailable` to whether that
//    found the service. `sAvailable` never changes afterwards, so a service that
//    was missing at first use stays missing for that instantiation.
//  - after a failed attempt `sHal` is replaced by tryGetService.
// `sHalLock` guards every read and every replacement of `sHal`: a caller copies
// the strong reference under the lock and calls the service on its copy with
// the lock released, so a slow HAL call never holds up other callers, and a
// replacement made by another thread cannot drop the proxy a call is using.
//
// Only the transport status decides a retry; a service status or a boolean
// answer is returned as it came.
template <typename R, typename I, typename... Params, typename... Args>
::android::hardware::Return<R> halCall(::android::hardware::Return<R> (I::*fn)(Params...),
                                       Args&&... args) {
  using ::android::hardware::Return;

  static sp<I> sHal = I::getService("default", false);
  static const bool sAvailable = sHal != nullptr;
  static std::mutex sHalLock;

  if (!sAvailable) {
    __android_log_print(ANDROID_LOG_ERROR, vibrator_ext::kHalCallLogTag,
                        "Failed to get hidl service");
    return vibrator_ext::missingServiceReturn<R>();
  }

  for (int attempt = 1;; ++attempt) {
    sp<I> hal;
    {
      std::lock_guard<std::mutex> guard(sHalLock);
      hal = sHal;
    }
    // Arguments stay lvalues: the second attempt converts them again.
    Return<R> result = hal != nullptr ? ((*hal).*fn)(static_cast<Params>(args)...)
                                      : vibrator_ext::missingServiceReturn<R>();
    if (result.isOk()) return result;

    __android_log_print(ANDROID_LOG_ERROR, vibrator_ext::kHalCallLogTag,
                        "Failed to issue command to vibrator HAL. Retrying.");
    sp<I> fresh = I::tryGetService("default", false);
    {
      std::lock_guard<std::mutex> guard(sHalLock);
      std::swap(sHal, fresh);
    }
    // `fresh` now holds the old reference; it and `hal` are released here,
    // outside the lock.
    if (attempt == vibrator_ext::kHalCallAttempts) return result;
  }
}

}  // namespace android
