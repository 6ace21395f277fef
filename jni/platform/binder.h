// Binder calling identity and the permission cache.
#pragma once

#ifdef __ANDROID__
#include <binder/IPCThreadState.h>
#include <binder/PermissionCache.h>
#include <utils/String16.h>
#else

#include <sys/types.h>
#include <utils/String16.h>  // libutils' own: permissions are named in UTF-16

namespace android {

// libbinder has no host build; these two stand in for its classes.

// Identity on whose behalf the current thread runs: the binder caller during a
// transaction, else this process.
class IPCThreadState {
 public:
  static IPCThreadState* self();
  pid_t getCallingPid() const;
  uid_t getCallingUid() const;
};

class PermissionCache {
 public:
  static bool checkPermission(const String16& permission, pid_t pid, uid_t uid);
};

}  // namespace android

#endif  // __ANDROID__
