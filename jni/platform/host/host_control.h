// Control surface of the host platform layer, for tests, tools and the demo:
// the fake service registry, the log capture, the calling identity, the
// permission answers, the task-profile record and the clock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hidl.h"

namespace zelk::host {

// ---- Service registry ------------------------------------------------------
// A registered implementation is reached through proxies handed out by
// getService/tryGetService. A killed instance fails every call through its
// proxies in transport (ping included) and is no longer found by lookups;
// restart registers the same implementation as a new instance, so proxies of
// the old one stay dead, as they do when a HAL process restarts. The registry
// owns an implementation through the shared_ptr it is given; the proxies the
// library holds in android::sp are objects of their own.
using ::android::hidl::base::V1_0::IBase;

void registerService(const std::string& descriptor, std::shared_ptr<IBase> impl,
                     const std::string& instance = "default");
template <typename I>
void registerService(std::shared_ptr<I> impl, const std::string& instance = "default") {
  registerService(I::descriptor, std::static_pointer_cast<IBase>(std::move(impl)), instance);
}
void unregisterService(const std::string& descriptor, const std::string& instance = "default");
void killService(const std::string& descriptor, const std::string& instance = "default");
void restartService(const std::string& descriptor, const std::string& instance = "default");
// Lookups made with getService and tryGetService since the last reset.
int lookupCount(const std::string& descriptor, const std::string& instance = "default");
// Drops every registration and zeroes the counters.
void resetServices();

// ---- Log capture -----------------------------------------------------------
// Every line liblog is given is kept here (the host layer installs liblog's
// logger), whether or not ANDROID_LOG_TAGS lets it through to stderr. A null
// tag is kept as "".
struct LogLine {
  int priority;
  std::string tag;
  std::string message;
};
std::vector<LogLine> logLines();
// Messages of one tag, in order.
std::vector<std::string> logMessages(const std::string& tag);
void clearLog();

// ---- Calling identity and permissions ---------------------------------------
// Until set, the calling identity is this process's own pid and uid.
void setCallingIdentity(pid_t pid, uid_t uid);
// As setCallingIdentity, but only the first getCallingUid answers `uid`;
// every later one answers `laterUid` (an identity that changes in the middle
// of a call).
void setCallingIdentityChanging(pid_t pid, uid_t uid, uid_t laterUid);
void clearCallingIdentity();
// By default a permission is granted to uid 1000 and to no other uid.
void setPermissionsDenied(bool denied);
// Runs `hook` inside every permission check, before it answers; an empty
// function removes it.
void setPermissionCheckHook(std::function<void()> hook);
struct PermissionCheck {
  std::string permission;
  pid_t pid;
  uid_t uid;
};
std::vector<PermissionCheck> permissionChecks();
void clearPermissionChecks();

// ---- Task profiles -----------------------------------------------------------
struct TaskProfileCall {
  int tid;
  std::vector<std::string> profiles;
  bool useFdCache;
};
std::vector<TaskProfileCall> taskProfileCalls();
void clearTaskProfileCalls();

// ---- Clock -------------------------------------------------------------------
// Fixes elapsedRealtime() at `ms`; nullopt returns to the real clock.
void setElapsedRealtime(std::optional<int64_t> ms);

}  // namespace zelk::host
