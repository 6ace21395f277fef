/*
 * Keeps the host's table of fake HAL services, keyed by descriptor and instance name, with one
 * mutex over it. Registering makes a new live ServiceInstance, and lookups hand that object out by
 * shared_ptr. Killing marks it dead and drops it from its slot, so holders of the old instance can
 * see that it died while later lookups get null. Restarting wraps the same implementation in a
 * fresh instance. The transport status texts and the fatal exit for failed calls are also here.
 */
#include "platform/host/service_registry.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/host/host_control.h"
#include "platform/log.h"

namespace zelk::host {
namespace {

struct Slot {
  std::shared_ptr<IBase> impl;                       // last registered implementation
  std::shared_ptr<detail::ServiceInstance> current;  // live instance, or null
  int lookups = 0;
};

struct Registry {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, Slot> slots;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives exit-time releases of handles
  return *r;
}

// The caller must hold the registry lock. The flag is cleared before the slot lets go, since the
// instance can live on with those who looked it up and alive is what tells them.
void killLocked(Slot& slot) {
  if (slot.current) slot.current->alive = false;
  slot.current.reset();
}

}  // namespace

void registerService(const std::string& descriptor, std::shared_ptr<IBase> impl,
                     const std::string& instance) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  Slot& slot = r.slots[{descriptor, instance}];
  killLocked(slot);
  slot.impl = std::move(impl);
  slot.current = std::make_shared<detail::ServiceInstance>();
  slot.current->impl = slot.impl;
}

void unregisterService(const std::string& descriptor, const std::string& instance) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.slots.find({descriptor, instance});
  if (it == r.slots.end()) return;
  killLocked(it->second);
  // The slot itself stays, so its lookup count survives; without an implementation restartService
  // does nothing.
  it->second.impl.reset();
}

void killService(const std::string& descriptor, const std::string& instance) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.slots.find({descriptor, instance});
  if (it != r.slots.end()) killLocked(it->second);
}

void restartService(const std::string& descriptor, const std::string& instance) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.slots.find({descriptor, instance});
  if (it == r.slots.end() || it->second.impl == nullptr) return;
  killLocked(it->second);
  it->second.current = std::make_shared<detail::ServiceInstance>();
  it->second.current->impl = it->second.impl;
}

int lookupCount(const std::string& descriptor, const std::string& instance) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.slots.find({descriptor, instance});
  return it == r.slots.end() ? 0 : it->second.lookups;
}

void resetServices() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Clearing the map alone would leave instances already handed out marked alive.
  for (auto& entry : r.slots) killLocked(entry.second);
  r.slots.clear();
}

namespace detail {

std::shared_ptr<ServiceInstance> lookupService(const std::string& descriptor,
                                               const std::string& instance) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // operator[] creates a missing slot, so a lookup of a service never registered is counted too
  // and returns null.
  Slot& slot = r.slots[{descriptor, instance}];
  slot.lookups++;
  return slot.current;
}

}  // namespace detail
}  // namespace zelk::host

namespace android::hardware {

std::string Status::description() const {
  switch (mException) {
    case EX_NONE:
      return "No error";
    case EX_NULL_POINTER:
      return "Status(EX_NULL_POINTER)";
    case EX_TRANSACTION_FAILED:
      return "Status(EX_TRANSACTION_FAILED): DEAD_OBJECT";
    default:
      return "Status(" + std::to_string(mException) + ")";
  }
}

namespace details {

void fatalReturn(const char* what, const Status& status) {
  // hidl_vec::setToExternal passes an ok status for an oversized vector, where a status text would
  // only add "No error". The assert does not return, so the second one is not reached.
  if (status.isOk()) {
    __android_log_assert(nullptr, "HidlSupport", "%s", what);
  }
  __android_log_assert(nullptr, "HidlStatus", "%s: %s", what, status.description().c_str());
}

}  // namespace details
}  // namespace android::hardware
