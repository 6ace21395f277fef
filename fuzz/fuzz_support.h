// Small helpers shared by the fuzzers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zelk::fuzz {

// A scratch directory of this process: on tmpfs when there is one, so that
// the writes (and the writer's flushes) of every run stay cheap.
inline std::string scratchDirectory(const char* name) {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string dir = std::string(base) + "/zelk_" + name + "_" + std::to_string(getpid());
  std::string cmd = "mkdir -p '" + dir + "'";
  if (system(cmd.c_str()) != 0) abort();
  return dir;
}

inline void writeWhole(const std::string& path, const uint8_t* bytes, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t put = write(fd, bytes + done, size - done);
    if (put <= 0) abort();
    done += static_cast<size_t>(put);
  }
  close(fd);
}

// The lowest free descriptor number: equal before and after a run unless the
// run left a descriptor open.
inline int lowestFreeDescriptor() {
  int fd = dup(0);
  if (fd >= 0) close(fd);
  return fd;
}

[[noreturn]] inline void fail(const char* what) {
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

#define ZELK_FUZZ_CHECK(condition)                    \
  do {                                                \
    if (!(condition)) ::zelk::fuzz::fail(#condition); \
  } while (0)

}  // namespace zelk::fuzz
