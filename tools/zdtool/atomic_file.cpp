#include "zdtool/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zdtool {

namespace {

bool Fail(std::string* error, const std::string& what, const std::string& path) {
  *error = what + " " + path + ": " + strerror(errno);
  return false;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes,
                         std::string* error) {
  std::string temporary = path + ".tmp-XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return Fail(error, "cannot create", temporary);

  bool ok = true;
  const uint8_t* next = bytes.data();
  size_t left = bytes.size();
  while (ok && left > 0) {
    const ssize_t written = write(fd, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = Fail(error, "cannot write", temporary);
      break;
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  // mkstemp creates the file 0600; a database is meant to be readable.
  if (ok && fchmod(fd, 0644) != 0) ok = Fail(error, "cannot set the mode of", temporary);
  if (ok && fsync(fd) != 0) ok = Fail(error, "cannot flush", temporary);
  if (close(fd) != 0 && ok) ok = Fail(error, "cannot close", temporary);
  if (ok && rename(temporary.c_str(), path.c_str()) != 0)
    ok = Fail(error, "cannot rename to", path);
  if (!ok) unlink(temporary.c_str());
  return ok;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot open", path);
  bytes->clear();
  uint8_t buffer[1 << 16];
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Fail(error, "cannot read", path);
      close(fd);
      return false;
    }
    if (got == 0) break;
    bytes->insert(bytes->end(), buffer, buffer + got);
  }
  close(fd);
  return true;
}

}  // namespace zdtool
