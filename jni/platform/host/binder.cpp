// Host calling identity and permission cache.
#include "platform/binder.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/host/host_control.h"

namespace {

constexpr uid_t kSystemUid = 1000;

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
  static IdentityState* s = new IdentityState();
  return *s;
}

// Decodes UTF-8 into UTF-16; malformed bytes become U+FFFD.
std::u16string utf8ToUtf16(const char* s) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    uint32_t cp;
    int extra;
    if (*p < 0x80) {
      cp = *p;
      extra = 0;
    } else if ((*p & 0xE0) == 0xC0) {
      cp = *p & 0x1F;
      extra = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      cp = *p & 0x0F;
      extra = 2;
    } else if ((*p & 0xF8) == 0xF0) {
      cp = *p & 0x07;
      extra = 3;
    } else {
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    ++p;
    bool bad = false;
    for (int i = 0; i < extra; ++i) {
      if ((*p & 0xC0) != 0x80) {
        bad = true;
        break;
      }
      cp = (cp << 6) | (*p & 0x3F);
      ++p;
    }
    if (bad) {
      out.push_back(0xFFFD);
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

namespace android {

String16::String16(const char* utf8) : mStr(utf8ToUtf16(utf8 ? utf8 : "")) {}

std::string String16::toUtf8() const {
  std::string out;
  for (size_t i = 0; i < mStr.size(); ++i) {
    uint32_t cp = mStr[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < mStr.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (mStr[++i] - 0xDC00);
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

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
  if (s.changing) return s.uid.exchange(s.laterUid.load());
  return s.uid.load();
}

bool PermissionCache::checkPermission(const String16& permission, pid_t pid, uid_t uid) {
  IdentityState& s = identity();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(s.checksLock);
    s.checks.push_back({permission.toUtf8(), pid, uid});
    hook = s.checkHook;
  }
  if (hook) hook();
  return !s.permissionsDenied && uid == kSystemUid;
}

}  // namespace android

namespace zelk::host {

void setCallingIdentity(pid_t pid, uid_t uid) {
  IdentityState& s = identity();
  s.pid = pid;
  s.uid = uid;
  s.changing = false;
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
