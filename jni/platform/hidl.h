// HIDL runtime subset: strong references, call results, vectors and strings,
// and the base interface's liveness call. The strong reference is libutils'
// android::sp on both builds (on the host Debian's libutils); the rest of
// the runtime (libhidlbase) has no host build, so the host branch declares
// the part the library uses.
#pragma once

#ifdef __ANDROID__
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/StrongPointer.h>
#else

#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace android {
namespace hardware {

// Transport status of a call: an exception code, 0 when the call went through.
class Status {
 public:
  enum Exception : int32_t {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_HAS_REPLY_HEADER = -128,
    EX_TRANSACTION_FAILED = -129,
  };

  Status() = default;
  static Status ok() { return Status(); }
  static Status fromExceptionCode(int32_t exceptionCode) {
    Status s;
    s.mException = exceptionCode;
    return s;
  }

  bool isOk() const { return mException == EX_NONE; }
  int32_t exceptionCode() const { return mException; }
  std::string description() const;

 private:
  int32_t mException = EX_NONE;
};

namespace details {

// Aborts the process with the runtime's message; used when a caller takes
// the value of a failed call, or drops a failed result without looking.
[[noreturn]] void fatalReturn(const char* what, const Status& status);

class return_status {
 public:
  return_status() = default;
  explicit return_status(Status s) : mStatus(s) {}
  return_status(return_status&& other) noexcept
      : mStatus(other.mStatus), mCheckedStatus(other.mCheckedStatus) {
    other.mCheckedStatus = true;
  }
  return_status& operator=(return_status&& other) noexcept {
    checkDropped();
    mStatus = other.mStatus;
    mCheckedStatus = other.mCheckedStatus;
    other.mCheckedStatus = true;
    return *this;
  }
  return_status(const return_status&) = delete;
  return_status& operator=(const return_status&) = delete;
  ~return_status() { checkDropped(); }

  bool isOk() const {
    mCheckedStatus = true;
    return mStatus.isOk();
  }
  bool isDeadObject() const { return mStatus.exceptionCode() == Status::EX_TRANSACTION_FAILED; }
  std::string description() const { return mStatus.description(); }
  const Status& status() const { return mStatus; }

 protected:
  void assertOk() const {
    mCheckedStatus = true;
    if (!mStatus.isOk()) fatalReturn("Attempted to retrieve value from failed HIDL call", mStatus);
  }

 private:
  void checkDropped() const {
    if (!mCheckedStatus && !mStatus.isOk()) {
      fatalReturn("Failed HIDL return status not checked", mStatus);
    }
  }

  Status mStatus;
  mutable bool mCheckedStatus = false;
};

}  // namespace details

// Result of a call: a transport status and, for non-void calls, a value.
// Taking the value of a failed call aborts the process, as the runtime does.
template <typename T>
class Return : public details::return_status {
 public:
  Return(T value) : details::return_status(), mVal(std::move(value)) {}  // NOLINT
  Return(Status s) : details::return_status(s), mVal{} {}                // NOLINT
  Return(Return&&) noexcept = default;
  Return& operator=(Return&&) noexcept = default;

  T withDefault(T t) const { return isOk() ? mVal : t; }
  operator T() const {  // NOLINT
    assertOk();
    return mVal;
  }

 private:
  T mVal;
};

template <>
class Return<void> : public details::return_status {
 public:
  Return() : details::return_status() {}
  Return(Status s) : details::return_status(s) {}  // NOLINT
  Return(Return&&) noexcept = default;
  Return& operator=(Return&&) noexcept = default;
};

inline Return<void> Void() { return Return<void>(); }

// Vector as handed to a HAL. setToExternal makes it a non-owning view of the
// caller's elements.
template <typename T>
class hidl_vec {
 public:
  hidl_vec() = default;
  hidl_vec(const hidl_vec&) = delete;
  hidl_vec& operator=(const hidl_vec&) = delete;

  void setToExternal(T* data, size_t size) {
    if (size > UINT32_MAX) {
      details::fatalReturn("external vector size exceeds 2^32 elements.", Status::ok());
    }
    mBuffer = data;
    mSize = static_cast<uint32_t>(size);
  }

  T* data() { return mBuffer; }
  const T* data() const { return mBuffer; }
  size_t size() const { return mSize; }
  const T& operator[](size_t i) const { return mBuffer[i]; }
  const T* begin() const { return mBuffer; }
  const T* end() const { return mBuffer + mSize; }

 private:
  T* mBuffer = nullptr;
  uint32_t mSize = 0;
};

// String handed to a HAL; holds its own copy.
class hidl_string {
 public:
  hidl_string() = default;
  hidl_string(const char* s) : mStr(s ? s : "") {}  // NOLINT
  const char* c_str() const { return mStr.c_str(); }
  size_t size() const { return mStr.size(); }
  operator std::string() const { return mStr; }  // NOLINT

 private:
  std::string mStr;
};

}  // namespace hardware

namespace hidl::base::V1_0 {

// Base interface of every HAL: only its liveness call is used. Reference
// counted as the runtime's interfaces are, so android::sp can hold it. On the
// host the proxies the library gets are held in sp, while the service
// implementations tests register are owned by shared_ptr and never held
// strongly: RefBase logs and leaks its counts when an object with the default
// (strong) lifetime is destroyed that way, so host objects take the weak
// lifetime, under which that destruction is a normal one. An sp still frees
// a proxy on its last reference (nothing takes weak references here).
struct IBase : virtual public ::android::RefBase {
  IBase() { extendObjectLifetime(OBJECT_LIFETIME_WEAK); }
  virtual ~IBase() = default;
  virtual ::android::hardware::Return<void> ping() { return ::android::hardware::Void(); }
};

}  // namespace hidl::base::V1_0
}  // namespace android

#endif  // __ANDROID__
