/*
 * Stands in for the C library's open, pread and rename and makes calls on one armed file fail or
 * run a hook. Arming fills shared globals and stores the mode last; the wrappers load that mode,
 * compare the call with the target and otherwise forward to the real function. Opens and renames
 * match by path string, reads by device and inode. A hook fires once per arming, because the mode
 * returns to Off before it runs.
 */
#include "io_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

enum class Mode { Off, FailOpens, FailReads, HookRead, HookAfterRead, HookRename };

std::atomic<Mode> mode{Mode::Off};
std::string target;  // set while Off
dev_t targetDevice;
ino_t targetInode;
int injectedError;
long long hookOffset;
std::function<void()> hook;
std::atomic<int> openCount{0}, readCount{0};

template <typename F>
F real(const char* name) {
  // RTLD_NEXT skips this object's own definitions; a plain lookup could find the wrapper itself
  // and recurse without end.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void arm(Mode m, const std::string& path, int error, std::function<void()> then) {
  mode = Mode::Off;
  target = path;
  struct stat st {};
  if (m == Mode::FailReads || m == Mode::HookRead || m == Mode::HookAfterRead) {
    // The read modes need the file to exist already, since its identity is taken here; a missing
    // one only prints a message.
    if (stat(path.c_str(), &st) != 0) fprintf(stderr, "iofaults: no file at %s\n", path.c_str());
  }
  targetDevice = st.st_dev;
  targetInode = st.st_ino;
  injectedError = error;
  hook = std::move(then);
  openCount = 0;
  readCount = 0;
  mode = m;
}

// Comparing identity rather than name keeps a descriptor matched after another file is renamed
// over its path.
bool onTarget(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == targetDevice && st.st_ino == targetInode;
}

int openThrough(const char* path, int flags, va_list args) {
  using Open = int (*)(const char*, int, ...);
  static const Open realOpen = real<Open>("open");
  const mode_t permissions = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  const Mode m = mode.load();
  if (m != Mode::Off && path != nullptr && target == path) {
    ++openCount;
    if (m == Mode::FailOpens) {
      errno = injectedError;
      return -1;
    }
  }
  return realOpen(path, flags, permissions);
}

ssize_t preadThrough(int fd, void* buffer, size_t count, off_t offset) {
  using Pread = ssize_t (*)(int, void*, size_t, off_t);
  static const Pread realPread = real<Pread>("pread");
  const Mode m = mode.load();
  if ((m == Mode::FailReads || m == Mode::HookRead) && onTarget(fd)) {
    ++readCount;
    if (m == Mode::FailReads) {
      errno = injectedError;
      return -1;
    }
    // Off first, so the hook's own calls pass through. Control then falls to the real read below,
    // on the same descriptor even if the hook replaced the path.
    mode = Mode::Off;
    hook();
  }
  if (m == Mode::HookAfterRead && offset == hookOffset && onTarget(fd)) {
    const ssize_t got = realPread(fd, buffer, count, offset);
    // The hook may change errno; the caller must see the value the read left.
    const int saved = errno;
    mode = Mode::Off;
    hook();
    errno = saved;
    return got;
  }
  return realPread(fd, buffer, count, offset);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openThrough(path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openThrough(path, flags, args);
  va_end(args);
  return fd;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return preadThrough(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  return preadThrough(fd, buffer, count, offset);
}

int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename realRename = real<Rename>("rename");
  const int result = realRename(from, to);
  // Still armed, a hook that renames onto the same target would call itself again.
  if (result == 0 && mode.load() == Mode::HookRename && to != nullptr && target == to) {
    mode = Mode::Off;
    const int saved = errno;
    hook();
    errno = saved;
  }
  return result;
}

}  // extern "C"

namespace iofaults {

// The null hook is never called: both failing modes return before reaching one.
void failOpens(const std::string& path, int error) { arm(Mode::FailOpens, path, error, nullptr); }
void failReads(const std::string& path, int error) { arm(Mode::FailReads, path, error, nullptr); }
void beforeFirstRead(const std::string& path, std::function<void()> then) {
  arm(Mode::HookRead, path, 0, std::move(then));
}
void afterReadAt(const std::string& path, long long offset, std::function<void()> then) {
  // Off before the offset changes, or a hook still armed could fire at the new offset.
  mode = Mode::Off;
  hookOffset = offset;
  arm(Mode::HookAfterRead, path, 0, std::move(then));
}
void afterRenameOnto(const std::string& path, std::function<void()> then) {
  arm(Mode::HookRename, path, 0, std::move(then));
}
void disarm() { mode = Mode::Off; }
int opens() { return openCount; }
int reads() { return readCount; }

}  // namespace iofaults
