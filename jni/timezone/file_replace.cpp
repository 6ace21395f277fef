#define LOG_TAG "_Z_TimeZoneDB"

#include "timezone/file_replace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/log.h"
#include "platform/unique_fd.h"
#include "timezone/log_text.h"

namespace android {

using ::android::base::unique_fd;

namespace {

constexpr const char* kNotRegular = "not a regular file";

// Symbolic links followed by hand before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// The temporaries this process is writing now: the clean-up leaves them alone
// even when a dead process once had this process's id. Made on first use and
// never destroyed, so loading the library runs no initialiser of this file.
std::mutex gLiveLock;
std::set<std::string>& live() {
  static auto* names = new std::set<std::string>();
  return *names;
}
// Numbers this process's temporaries apart.
std::atomic<unsigned> gCounter{0};

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that replacing `path` writes: `path` itself, or the end of its
// symbolic links, which need not exist yet.
bool resolveTarget(const std::string& path, std::string* target, const char** why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    *target = path;
    return true;
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) {
    *target = resolved;
    return true;
  }
  if (errno != ENOENT) {
    *why = strerror(errno);
    return false;
  }
  // A link to a file that is not made yet.
  std::string at = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = at;
      return true;
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), link, sizeof(link));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(link)) {
      *why = n < 0 ? strerror(errno) : strerror(ENAMETOOLONG);
      return false;
    }
    std::string next(link, static_cast<size_t>(n));
    at = next[0] == '/' ? next : directoryOf(at) + "/" + next;
  }
  *why = strerror(ELOOP);
  return false;
}

// Flushes a directory's entries to the disk.
bool syncDirectory(const std::string& directory) {
  unique_fd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.ok() && fsync(fd.get()) == 0;
}

}  // namespace

int openRegularFile(const char* path, const char** why) {
  unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    *why = strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *why = strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = kNotRegular;
    errno = EINVAL;
    return -1;
  }
  // Regular files never wait; the flag goes so that nothing later sees it.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *why = strerror(errno);
    return -1;
  }
  return fd.release();
}

std::string temporaryPrefix(const std::string& file) { return file + ".tmp-"; }

void removeDeadTemporaries(const std::string& target) {
  const std::string directory = directoryOf(target);
  const std::string prefix = baseOf(target) + ".tmp-";
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* rest = entry->d_name + prefix.size();
    char* end = nullptr;
    errno = 0;
    const long pid = strtol(rest, &end, 10);
    if (errno != 0 || end == rest || *end != '-' || pid <= 0 || pid > INT_MAX) continue;
    const std::string path = directory + "/" + entry->d_name;
    if (pid == self) {
      std::lock_guard<std::mutex> lock(gLiveLock);
      if (live().count(path) != 0) continue;
    } else if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      continue;  // its process lives (or is not ours to ask about)
    }
    if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) {
      ALOGI("removed %s, left by an install that did not finish", printableName(path).c_str());
    }
  }
  closedir(dir);
}

bool replaceFile(const std::string& path,
                 const std::function<bool(int fd, const std::string& temporary)>& write,
                 const std::function<bool(const std::string& temporary)>& verify) {
  std::string target;
  const char* why = nullptr;
  if (!resolveTarget(path, &target, &why)) {
    ALOGI("open file %s failed %s", path.c_str(), why);
    return false;
  }
  struct stat old;
  const bool replacing = stat(target.c_str(), &old) == 0;
  if (replacing && !S_ISREG(old.st_mode)) {
    ALOGI("open file %s failed %s", target.c_str(), kNotRegular);
    return false;
  }
  removeDeadTemporaries(target);

  std::string temporary;
  unique_fd fd;
  {
    std::lock_guard<std::mutex> lock(gLiveLock);
    for (int attempt = 0; attempt < 100 && !fd.ok(); ++attempt) {
      temporary = temporaryPrefix(target) + std::to_string(getpid()) + "-" +
                  std::to_string(gCounter.fetch_add(1));
      fd.reset(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!fd.ok() && errno != EEXIST) break;
    }
    if (!fd.ok()) {
      ALOGI("open file %s failed %s", temporary.c_str(), strerror(errno));
      return false;
    }
    live().insert(temporary);
  }
  auto fail = [&temporary]() {
    unlink(temporary.c_str());
    std::lock_guard<std::mutex> lock(gLiveLock);
    live().erase(temporary);
    return false;
  };

  // The new file takes the place of the old one, so it takes its owner,
  // group and mode too (owner first: a change of owner may clear mode bits).
  // Its SELinux label is the one the policy gives new files in this
  // directory, as for the file it replaces. What this process may not give
  // (another uid's file, a group it is not in) is left as the temporary has
  // it: the file it replaces could be written in place by this process, and
  // the new one can be too.
  if (replacing) {
    struct stat mine;
    if (fstat(fd.get(), &mine) != 0) {
      ALOGI("set owner of %s failed %s", temporary.c_str(), strerror(errno));
      return fail();
    }
    std::string notKept;
    int reason = 0;
    auto missed = [&notKept, &reason](const std::string& what) {
      if (reason == 0) reason = errno;
      notKept += (notKept.empty() ? "" : ", ") + what;
    };
    bool groupDone = mine.st_gid == old.st_gid;
    if (mine.st_uid != old.st_uid) {
      if (fchown(fd.get(), old.st_uid, old.st_gid) == 0) {
        groupDone = true;
      } else {
        missed("owner " + std::to_string(old.st_uid));
      }
    }
    if (!groupDone && fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
      missed("group " + std::to_string(old.st_gid));
    }
    if (fchmod(fd.get(), old.st_mode & 07777) != 0) {
      char mode[16];
      snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(old.st_mode & 07777));
      missed(std::string("mode ") + mode);
    }
    if (!notKept.empty() && fstat(fd.get(), &mine) == 0) {
      ALOGW("%s: not kept from the file it replaces: %s (%s); the new file is %u:%u %04o",
            target.c_str(), notKept.c_str(), strerror(reason), static_cast<unsigned>(mine.st_uid),
            static_cast<unsigned>(mine.st_gid), static_cast<unsigned>(mine.st_mode & 07777));
    }
  }
  if (!write(fd.get(), temporary)) return fail();
  if (fsync(fd.get()) != 0) {
    ALOGI("sync file %s failed %s", temporary.c_str(), strerror(errno));
    return fail();
  }
  if (close(fd.release()) != 0) {
    ALOGI("close file %s failed %s", temporary.c_str(), strerror(errno));
    return fail();
  }
  if (verify && !verify(temporary)) return fail();
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    ALOGI("rename %s to %s failed %s", temporary.c_str(), target.c_str(), strerror(errno));
    return fail();
  }
  {
    std::lock_guard<std::mutex> lock(gLiveLock);
    live().erase(temporary);
  }
  // The file is in place; a directory that cannot be flushed only leaves the
  // new name less sure to outlast a power cut.
  const std::string directory = directoryOf(target);
  if (!syncDirectory(directory)) {
    ALOGI("sync directory %s failed %s", directory.c_str(), strerror(errno));
  }
  return true;
}

}  // namespace android
