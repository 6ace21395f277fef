// Host HIDL service registry, shared by the per-interface proxies.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "platform/hidl.h"

namespace zelk::host::detail {

// One running instance of a registered service.
struct ServiceInstance {
  std::shared_ptr<::android::hidl::base::V1_0::IBase> impl;
  std::atomic<bool> alive{true};
};

// The live instance of (descriptor, instance), or null; counts the lookup.
std::shared_ptr<ServiceInstance> lookupService(const std::string& descriptor,
                                               const std::string& instance);

// Base of the host proxies: every call fails in transport once the instance
// behind the proxy has died; otherwise it reaches the implementation.
template <typename I>
class HostProxy : public I {
 public:
  explicit HostProxy(std::shared_ptr<ServiceInstance> instance, I* impl)
      : mInstance(std::move(instance)), mImpl(impl) {}

  ::android::hardware::Return<void> ping() override {
    if (!alive()) return dead();
    return mImpl->ping();
  }

 protected:
  bool alive() const { return mInstance->alive.load(); }
  static ::android::hardware::Status dead() {
    return ::android::hardware::Status::fromExceptionCode(
        ::android::hardware::Status::EX_TRANSACTION_FAILED);
  }
  I* impl() const { return mImpl; }

 private:
  std::shared_ptr<ServiceInstance> mInstance;  // keeps the implementation alive
  I* mImpl;
};

// A new proxy, held by android::sp as the runtime's proxies are. The
// implementation stays with the registry's shared_ptr: a proxy takes no
// strong reference of the libutils kind on it.
template <typename Proxy, typename I>
::android::sp<I> getProxy(const std::string& instance) {
  std::shared_ptr<ServiceInstance> found = lookupService(I::descriptor, instance);
  if (found == nullptr) return nullptr;
  I* impl = dynamic_cast<I*>(found->impl.get());
  if (impl == nullptr) return nullptr;
  return ::android::sp<I>(new Proxy(std::move(found), impl));
}

}  // namespace zelk::host::detail

// Defines a forwarding method of a host proxy.
#define ZELK_PROXY_FORWARD(Result, name, params, args)       \
  ::android::hardware::Return<Result> name params override { \
    if (!alive()) return dead();                             \
    return impl()->name args;                                \
  }

// Defines getService and tryGetService of an interface over its proxy. On the
// host neither blocks: with nothing registered both answer null at once.
#define ZELK_PROXY_LOOKUPS(I, Proxy)                                        \
  ::android::sp<I> I::getService(const std::string& serviceName, bool) {    \
    return ::zelk::host::detail::getProxy<Proxy, I>(serviceName);           \
  }                                                                         \
  ::android::sp<I> I::tryGetService(const std::string& serviceName, bool) { \
    return ::zelk::host::detail::getProxy<Proxy, I>(serviceName);           \
  }
