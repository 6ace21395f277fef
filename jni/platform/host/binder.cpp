// Host calling identity and permission cache.
#include "platform/binder.h"

#include <unistd.h>
#include <utils/String8.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/host/host_control.h"

namespace {

constexpr uid_t kSystemUid = 1000;

// The pid, the uid and the flags are separate atomics, so identity reads take no lock; a reader
// racing a setter can therefore pair the old pid with the new uid.
struct IdentityState {
  std::atomic<bool> overridden{false};
  std::atomic<pid_t> pid{0};
  std::atomic<uid_t> uid{0};
  // Answered after the first read when `changing` is set.
  std::atomic<bool> changing{false};
  std::atomic<uid_t> laterUid{0};
  std::atomic<bool> permissionsDenied{false};
  std::mutex checksLock;
  std::vector<zelk::host::PermissionCheck> checks;
  std::function<void()> checkHook;  // guarded by checksLock
};

IdentityState& identity() {
  // Allocated once and never freed, so it can still be used while other static objects are
  // destroyed at exit.
  static IdentityState* s = new IdentityState();
  return *s;
}

}  // namespace

namespace android {

IPCThreadState* IPCThreadState::self() {
  static IPCThreadState instance;
  return &instance;
}

pid_t IPCThreadState::getCallingPid() const {
  IdentityState& s = identity();
  return s.overridden ? s.pid.load() : getpid();
}

uid_t IPCThreadState::getCallingUid() const {
  IdentityState& s = identity();
  if (!s.overridden) return getuid();
  // exchange hands out the current uid and stores the later one in a single step. With uid 1000
  // and laterUid 2000 the first read gives 1000 and the next ones 2000, even with several threads
  // reading.
  if (s.changing) return s.uid.exchange(s.laterUid.load());
  return s.uid.load();
}

bool PermissionCache::checkPermission(const String16& permission, pid_t pid, uid_t uid) {
  IdentityState& s = identity();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(s.checksLock);
    s.checks.push_back({String8(permission).string(), pid, uid});
    // The hook is copied out and run after the lock is released, so it can itself call
    // permissionChecks() or replace the hook without deadlock.
    hook = s.checkHook;
  }
  if (hook) hook();
  // The denial flag is read after the hook ran, so a hook that calls setPermissionsDenied(true)
  // changes this very answer. The pid is recorded but plays no part.
  return !s.permissionsDenied && uid == kSystemUid;
}

}  // namespace android

namespace zelk::host {

void setCallingIdentity(pid_t pid, uid_t uid) {
  IdentityState& s = identity();
  s.pid = pid;
  s.uid = uid;
  s.changing = false;
  // Set last: a reader that finds the override newly on also finds the pid and uid stored above.
  s.overridden = true;
}

void setCallingIdentityChanging(pid_t pid, uid_t uid, uid_t laterUid) {
  IdentityState& s = identity();
  s.pid = pid;
  s.uid = uid;
  s.laterUid = laterUid;
  s.changing = true;
  s.overridden = true;
}

void clearCallingIdentity() {
  IdentityState& s = identity();
  s.overridden = false;
  s.changing = false;
}

void setPermissionsDenied(bool denied) { identity().permissionsDenied = denied; }

void setPermissionCheckHook(std::function<void()> hook) {
  IdentityState& s = identity();
  std::lock_guard<std::mutex> guard(s.checksLock);
  s.checkHook = std::move(hook);
}

std::vector<PermissionCheck> permissionChecks() {
  IdentityState& s = identity();
  std::lock_guard<std::mutex> guard(s.checksLock);
  return s.checks;
}

void clearPermissionChecks() {
  IdentityState& s = identity();
  std::lock_guard<std::mutex> guard(s.checksLock);
  s.checks.clear();
}

}  // namespace zelk::host
