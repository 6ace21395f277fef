// Binder calling identity and the permission cache.
#pragma once

#ifdef __ANDROID__
#include <binder/IPCThreadState.h>
#include <binder/PermissionCache.h>
#include <utils/String16.h>
#else

#include <sys/types.h>

#include <string>

namespace android {

// UTF-16 string, as permissions are named.
class String16 {
 public:
  explicit String16(const char* utf8);
  const char16_t* c_str() const { return mStr.c_str(); }
  size_t size() const { return mStr.size(); }
  std::string toUtf8() const;
  bool operator==(const String16& other) const { return mStr == other.mStr; }

 private:
  std::u16string mStr;
};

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
