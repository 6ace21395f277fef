// Fake pro and extended vibrator HALs for the host service registry. Each
// records the calls it receives as "operation(arguments)" strings, in the
// parameter types the service sees, and answers as configured.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hal/IVib_Pro.h"
#include "platform/hal/IVibrator_Ext.h"
#include "platform/hidl.h"

namespace zelk::test {

using ::android::hardware::Return;
using ProStatus = ::android::hardware::vibrator::V1_0::Status;
using ExtStatus = ::vendor::zelk::hardware::vibrator_ext::V1_0::Status;
using ::vendor::zelk::hardware::vibrator_ext::V1_0::IVibrator_Ext;
using ::vendor::zelk::hardware::vibrator_pro::V1_0::IVib_Pro;

// Lets tests set the answers of two vibrator services and read back the calls that reached them.
// Operations in both fakes add their text to the record first, then test failTransport, and only
// then answer, so a call that fails in transport is still on record. deadTransport() supplies that
// failure, which a caller sees as a Return that is not ok, unlike an error status carried in a
// successful Return. The record has its own lock, but most answer fields are plain, so tests set
// them before other threads start calling.
inline ::android::hardware::Status deadTransport() {
  return ::android::hardware::Status::fromExceptionCode(
      ::android::hardware::Status::EX_TRANSACTION_FAILED);
}

// Thread-safe record of received calls.
class CallRecord {
 public:
  void add(std::string call) {
    std::lock_guard<std::mutex> guard(mLock);
    mCalls.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // adding calls.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(mLock);
    return mCalls;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mLock);
    mCalls.clear();
  }

 private:
  // Guards mCalls; each method of the class takes it.
  std::mutex mLock;
  std::vector<std::string> mCalls;
};

// Simple queries and setters go through query() and set(). The operations with a callback, a
// string or no value to print write out the same steps themselves.
class FakeVibPro : public IVib_Pro {
 public:
  // Answers; set before the calls they answer.
  bool answer = true;                // the three queries
  // Delivered in a successful Return, so an error set here tests the service's own refusal and not
  // a broken connection.
  ProStatus status = ProStatus::OK;  // setters and cancel
  int32_t wavSize = 0;
  // When false, the operation still succeeds but the caller never gets an effect status or length.
  bool callCallback = true;  // vibrate / gameVibrate call their callback
  ProStatus effectStatus = ProStatus::OK;
  uint32_t effectLength = 0;
  bool failTransport = false;  // every operation fails in transport

  CallRecord record;

  Return<bool> supportsAmplitudeControl() override { return query("supportsAmplitudeControl()"); }
  Return<ProStatus> setAmplitude(int32_t a) override { return set("setAmplitude", a); }
  Return<ProStatus> setMountingAmplitude(int32_t a) override {
    return set("setMountingAmplitude", a);
  }
  Return<void> vibrate(int32_t effect, uint32_t timeoutMs, int32_t strength,
                       vibrate_cb cb) override {
    record.add("vibrate(" + std::to_string(effect) + "," + std::to_string(timeoutMs) + "," +
               std::to_string(strength) + ")");
    // Leaves before the callback, so the caller's result variables keep the values they had before
    // the call.
    if (failTransport) return deadTransport();
    // Runs before the operation returns, so a callback may capture the caller's locals by
    // reference.
    if (callCallback) cb(effectStatus, effectLength);
    return ::android::hardware::Void();
  }
  Return<void> gameVibrate(int32_t effect, gameVibrate_cb cb) override {
    record.add("gameVibrate(" + std::to_string(effect) + ")");
    if (failTransport) return deadTransport();
    // Shares effectStatus and effectLength with vibrate(), so one setting answers both.
    if (callCallback) cb(effectStatus, effectLength);
    return ::android::hardware::Void();
  }
  Return<ProStatus> cancel() override {
    record.add("cancel()");
    if (failTransport) return deadTransport();
    return status;
  }
  Return<bool> supportsExternalControl() override { return query("supportsExternalControl()"); }
  Return<ProStatus> setExternalControl(bool enabled) override {
    // Recorded as 1 or 0 because set() prints a number; the extended fake records true or false
    // for the same operation.
    return set("setExternalControl", enabled ? 1 : 0);
  }
  Return<int32_t> getWavEffectSizeBytes(const ::android::hardware::hidl_string& name) override {
    record.add("getWavEffectSizeBytes(" + std::string(name) + ")");
    if (failTransport) return deadTransport();
    return wavSize;
  }
  Return<ProStatus> setTriggerIntensity(int32_t gear) override {
    return set("setTriggerIntensity", gear);
  }
  Return<bool> isEffectNoSupported(int32_t effect) override {
    return query("isEffectNoSupported(" + std::to_string(effect) + ")");
  }

 private:
  Return<bool> query(std::string call) {
    record.add(std::move(call));
    if (failTransport) return deadTransport();
    return answer;
  }
  // int64_t holds each int32_t argument unchanged, so negative values keep their sign in the text,
  // as in setAmplitude(-1).
  Return<ProStatus> set(const char* op, int64_t value) {
    record.add(std::string(op) + "(" + std::to_string(value) + ")");
    if (failTransport) return deadTransport();
    return status;
  }
};

// Safe to call from many threads once configured.
class FakeVibExt : public IVibrator_Ext {
 public:
  ExtStatus status = ExtStatus::OK;  // status operations
  bool answer = true;                // boolean operations
  bool callCallback = true;          // perform calls its callback
  ExtStatus effectStatus = ExtStatus::OK;
  uint32_t effectLength = 0;
  // Ties each answer to its call: perform with effect 10001 gives length 10001, so a test with
  // many threads can tell when a caller got another call's result.
  bool lengthIsEffect = false;  // perform answers the effect as the length
  // Atomic, unlike the other settings, so it can be switched while calls are running.
  std::atomic<bool> failTransport{false};

  CallRecord record;
  // Counts pings too, and clearing the record does not reset it.
  std::atomic<int> calls{0};

  ::android::hardware::Return<void> ping() override {
    // Pings are recorded and obey failTransport, so they appear among the calls a test compares.
    note("ping()");
    if (failTransport) return deadTransport();
    return ::android::hardware::Void();
  }
  Return<ExtStatus> on(uint32_t timeoutMs) override {
    // Prints the value after conversion to the parameter type: a caller's 64-bit 2^32 + 100
    // arrives as 100.
    return set("on(" + std::to_string(timeoutMs) + ")");
  }
  Return<ExtStatus> off() override { return set("off()"); }
  Return<bool> supportsAmplitudeControl() override { return query("supportsAmplitudeControl()"); }
  Return<ExtStatus> setAmplitude(uint8_t amplitude) override {
    // std::to_string prints the uint8_t as a number, not as a character. A caller's 300 arrives as
    // 300 - 256 = 44.
    return set("setAmplitude(" + std::to_string(amplitude) + ")");
  }
  Return<void> perform(int32_t effect, int32_t strength, perform_cb cb) override {
    note("perform(" + std::to_string(effect) + "," + std::to_string(strength) + ")");
    if (failTransport) return deadTransport();
    if (callCallback)
      cb(effectStatus, lengthIsEffect ? static_cast<uint32_t>(effect) : effectLength);
    return ::android::hardware::Void();
  }
  Return<bool> supportsExternalControl() override { return query("supportsExternalControl()"); }
  Return<ExtStatus> setExternalControl(bool enabled) override {
    return set(std::string("setExternalControl(") + (enabled ? "true" : "false") + ")");
  }
  Return<ExtStatus> setTriggerIntensity(uint8_t gear) override {
    return set("setTriggerIntensity(" + std::to_string(gear) + ")");
  }

 private:
  void note(std::string call) {
    // The counter and the record are updated one after the other, so while calls are running the
    // counter can be ahead of the list.
    calls++;
    record.add(std::move(call));
  }
  // Takes the finished text, not a name and a number as in the pro fake, so each operation chooses
  // how its argument is printed.
  Return<ExtStatus> set(std::string call) {
    note(std::move(call));
    if (failTransport) return deadTransport();
    return status;
  }
  Return<bool> query(std::string call) {
    note(std::move(call));
    if (failTransport) return deadTransport();
    return answer;
  }
};

}  // namespace zelk::test
