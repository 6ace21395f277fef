// What this process holds open, read from /proc/self/fd: the tests check
// that no call leaves a descriptor behind.
#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zelk::test {

// Every open descriptor of the process.
inline int openDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Descriptors whose target (as /proc shows it: a path, or "socket:[...]")
// starts with `prefix`; replaced files included.
inline int descriptorsWithTargetPrefix(const std::string& prefix) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    char target[PATH_MAX];
    const ssize_t n = readlink(entry.path().c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// Descriptors open on the file `path` names now (same device and inode).
inline int descriptorsOn(const std::filesystem::path& path) {
  struct stat file;
  if (stat(path.c_str(), &file) != 0) return 0;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat target;
    if (stat(entry.path().c_str(), &target) == 0 && target.st_dev == file.st_dev &&
        target.st_ino == file.st_ino) {
      ++count;
    }
  }
  return count;
}

}  // namespace zelk::test
