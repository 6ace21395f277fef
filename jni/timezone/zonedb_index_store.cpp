// Where an index comes from: built in memory and attached, or built and
// written as a file beside its database.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_build.h"

ZDIndexStatus ZDBuildIndex(ZDDatabase* db) {
  uint8_t* buffer;
  size_t size;
  const ZDIndexStatus made = zd::MakeIndexBytes(db, &buffer, &size);
  if (made != ZDIndexStatus::Ok) return made;
  const ZDIndexStatus status = ZDAdoptIndexBytes(db, buffer, size);
  if (status != ZDIndexStatus::Ok) free(buffer);
  return status;
}

namespace {

bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Flushes the directory holding `path`, so that a rename into it survives a
// power cut.
void SyncDirectoryOf(const char* path) {
  const char* slash = strrchr(path, '/');
  const std::string dir = slash == nullptr ? std::string(".")
                          : slash == path  ? std::string("/")
                                           : std::string(path, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

ZDIndexStatus ZDWriteIndexFile(const ZDDatabase* db, const char* path) {
  if (db == nullptr || path == nullptr) return ZDIndexStatus::WriteFailed;
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = EEXIST;
    return ZDIndexStatus::WriteFailed;
  }
  uint8_t* bytes;
  size_t size;
  const ZDIndexStatus made = zd::MakeIndexBytes(db, &bytes, &size);
  if (made != ZDIndexStatus::Ok) return made;
  std::string temporary = std::string(path) + ".tmp-XXXXXX";
  const int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) {
    const int saved = errno;
    free(bytes);
    errno = saved;
    return ZDIndexStatus::WriteFailed;
  }
  // mkostemp creates the file 0600; the index is as readable as a database.
  bool ok = WriteAll(fd, bytes, size) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temporary.c_str(), path) != 0) {
    ok = false;
    saved = errno;
  }
  free(bytes);
  if (!ok) {
    unlink(temporary.c_str());
    errno = saved;
    return ZDIndexStatus::WriteFailed;
  }
  SyncDirectoryOf(path);
  return ZDIndexStatus::Ok;
}
