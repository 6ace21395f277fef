#define LOG_TAG "_Z_TimeZoneDB"

#include "timezone/TimeZoneDB.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/device_path.h"
#include "platform/log.h"
#include "timezone/etc_area.h"
#include "timezone/sha1.h"

namespace android {

namespace {

constexpr size_t kDigestSize = 20;

// Numbers the temporary files of concurrent installs apart.
std::atomic<unsigned> sTempCounter{0};
constexpr size_t kCopyBufferSize = 4096;

constexpr const char* kDigestFormat =
    "%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x "
    "%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x ";

void logDigest(const uint8_t* d) {
  ALOGI(kDigestFormat, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11],
        d[12], d[13], d[14], d[15], d[16], d[17], d[18], d[19]);
}

// Error texts are NUL-terminated; they are cut to the buffer rather than
// written past it.
void writeError(char* buffer, int32_t size, const char* text) {
  if (size <= 0) return;
  size_t n = strnlen(text, static_cast<size_t>(size) - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// Closes a stream written to, flushing it to the disk first; false when any
// of it failed (a full disk often shows only here).
bool closeWritten(FILE* out) {
  bool ok = fflush(out) == 0 && fsync(fileno(out)) == 0;
  return fclose(out) == 0 && ok;
}

}  // namespace

TimeZoneDB* TimeZoneDB::createTimeZoneDB() { return new TimeZoneDB(); }

TimeZoneDB::TimeZoneDB() : db(nullptr) {
  std::string installed = devicePath(kInstalledPath);
  std::string backup = devicePath(kBackupPath);
  const char* chosen = nullptr;
  if (isDBFileValid(installed.c_str())) {
    chosen = installed.c_str();
  } else if (isDBFileValid(backup.c_str())) {
    chosen = backup.c_str();
  } else {
    ALOGD("timezone db is invalid!");
    return;
  }
  ALOGD("use timezone db file:%s", chosen);
  ALOGI("OpenDB %s\n", chosen);
  db = ZDOpenDatabase(chosen);
}

bool TimeZoneDB::isDBFileValid(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ALOGD("open file failed!");
    return false;
  }
  off_t size = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  // The digest is computed over a 32-bit count; larger files are refused.
  if (size < static_cast<off_t>(kDigestSize + 1) || size > static_cast<off_t>(UINT32_MAX)) {
    close(fd);
    return false;
  }
  void* mapped = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) {
    ALOGD("mmap file failed!");
    close(fd);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(mapped);
  const uint32_t dataLength = static_cast<uint32_t>(size - kDigestSize);

  SHA1State state;
  memset(&state, 0, sizeof(state));
  uint8_t computed[kDigestSize];
  SHA1Reset(&state);
  int32_t status = SHA1Input(&state, bytes, dataLength);
  if (status != kSHA1Success) {
    ALOGI("Input Error %d.\n", status);
  } else if ((status = SHA1Result(&state, computed)) != kSHA1Success) {
    ALOGI("Result Error %d, could not compute message digest.\n", status);
  }
  if (status != kSHA1Success) {
    ALOGD("compute failed");
    munmap(mapped, static_cast<size_t>(size));
    close(fd);
    return false;
  }

  const uint8_t* stored = bytes + dataLength;
  ALOGI("value read from file : ");
  logDigest(stored);
  ALOGI("value cal from file content : ");
  logDigest(computed);
  bool valid = memcmp(stored, computed, kDigestSize) == 0;
  munmap(mapped, static_cast<size_t>(size));
  close(fd);
  return valid;
}

bool TimeZoneDB::copyFile(const char* source, const char* destination) {
  FILE* in = fopen(source, "rb");
  if (in == nullptr) {
    ALOGI("open file %s failed %s", source, strerror(errno));
    return false;
  }
  FILE* out = fopen(destination, "wb");
  if (out == nullptr) {
    ALOGI("open file %s failed %s", destination, strerror(errno));
    fclose(in);
    return false;
  }
  char buffer[kCopyBufferSize];
  while (!feof(in)) {
    size_t got = fread(buffer, 1, sizeof(buffer), in);
    if (got < sizeof(buffer)) {
      if (ferror(in)) {
        ALOGI("read file %s error %s", source, strerror(errno));
        fclose(in);
        fclose(out);
        return false;
      }
      if (feof(in)) ALOGI("read file %s last %d", source, static_cast<int>(got));
    }
    if (fwrite(buffer, 1, got, out) < got) {
      ALOGI("read file %s error %s", destination, strerror(errno));
      fclose(in);
      fclose(out);
      return false;
    }
  }
  fclose(in);
  if (!closeWritten(out)) {
    ALOGI("read file %s error %s", destination, strerror(errno));
    return false;
  }
  return true;
}

bool TimeZoneDB::installDownload(const char* download, const char* installed) {
  // The copy replaces the installed file, so it takes that file's access
  // mode; without one it gets the mode an in-place copy would have created
  // (0666 less the umask, applied by open itself).
  struct stat installedStat;
  const bool replacing = stat(installed, &installedStat) == 0;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = std::string(installed) + ".tmp" + std::to_string(getpid()) + "_" +
           std::to_string(sTempCounter.fetch_add(1));
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    ALOGI("open file %s failed %s", temp.c_str(), strerror(errno));
    return false;
  }
  if (replacing && fchmod(fd, installedStat.st_mode & 07777) != 0) {
    ALOGI("open file %s failed %s", temp.c_str(), strerror(errno));
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  close(fd);
  bool ok = copyFile(download, temp.c_str()) && isDBFileValid(temp.c_str());
  if (ok && rename(temp.c_str(), installed) != 0) {
    ALOGI("rename %s to %s failed %s", temp.c_str(), installed, strerror(errno));
    ok = false;
  }
  if (!ok) unlink(temp.c_str());
  return ok;
}

int TimeZoneDB::updateTimeZoneDB() {
  std::string download = devicePath(kDownloadPath);
  std::string installed = devicePath(kInstalledPath);
  std::string backup = devicePath(kBackupPath);
  if (!isDBFileValid(download.c_str())) {
    ALOGD("the net timezone db is invalid! ignore it!");
    return -1;
  }
  closeDB();
  // Whether the install worked or not, the installed file is whole: either
  // the proven copy or its old content. The open below tells if it is usable.
  installDownload(download.c_str(), installed.c_str());
  if (openDB(installed.c_str()) == 0) return 0;
  ALOGD("the net timezone db file update failed! will use the backup db!");
  if (openDB(backup.c_str()) == 0) return 0;
  ALOGD("open backup timezone db failed!");
  return -1;
}

void TimeZoneDB::locationToTimeZone(float latitude, float longitude, char* buffer, int32_t size) {
  if (db == nullptr) {
    writeError(buffer, size, "error:The timezone db file is not open,may timezone db is invalid!");
    ALOGD("The timezone db file is not open,may timezone db is invalid!");
    return;
  }
  float safezone = 0;
  ZDResult* results = ZDLookup(db, latitude, longitude, &safezone);
  if (results == nullptr) {
    writeError(buffer, size, "error:The timezone db query return null!");
    ALOGD("The timezone db query return null!");
    return;
  }

  auto counts = [](const ZDResult& r) {
    return r.values != nullptr && r.fieldNames[0] != nullptr && r.values[0] != nullptr;
  };
  if (results[0].code != ZDLookupResult::End) {
    size_t total = 0;
    for (const ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
      if (!counts(*r)) continue;
      ALOGI("%s: %s %c\n", r->fieldNames[0], r->values[0], r->values[0][0]);
      total += strlen(r->values[0]);
    }
    if (size < 0 || total + 2 > static_cast<size_t>(size)) {
      writeError(buffer, size, "error:the timezone buf is too small!");
    } else {
      size_t at = 0;
      for (const ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
        if (!counts(*r)) continue;
        size_t n = strlen(r->values[0]);
        memcpy(buffer + at, r->values[0], n);
        at += n;
      }
      ALOGI("lookup results : %s ", buffer);
      ALOGI("Safezone: %f\n", safezone);
    }
  } else {
    ALOGI("Try to get time zone from etc area!");
    const char* etc = GetEtcAreaTimezone(db, longitude, latitude);
    ALOGI("Etc time zone : %s ", etc);
    size_t n = strlen(etc);
    if (size < 0 || n + 2 > static_cast<size_t>(size)) {
      writeError(buffer, size, "error:the timezone buf is too small!");
    } else {
      memcpy(buffer, etc, n);
    }
  }
  ZDFreeResults(results);
}

int TimeZoneDB::openDB(const char* path) {
  ALOGI("OpenDB %s\n", path);
  db = ZDOpenDatabase(path);
  return db != nullptr ? 0 : -1;
}

void TimeZoneDB::closeDB() {
  if (db != nullptr) {
    ZDCloseDatabase(db);
    db = nullptr;
  }
}

int TimeZoneDB::getDBVersion() { return db == nullptr ? -1 : ZDgetDBVersion(db); }

int TimeZoneDB::sha1(const uint8_t* data, uint8_t* digest, uint32_t count) {
  SHA1State state;
  memset(&state, 0, sizeof(state));
  SHA1Reset(&state);
  int32_t status = SHA1Input(&state, data, count);
  if (status != kSHA1Success) {
    ALOGI("Input Error %d.\n", status);
    return -1;
  }
  status = SHA1Result(&state, digest);
  if (status != kSHA1Success) {
    ALOGI("Result Error %d, could not compute message digest.\n", status);
    return -1;
  }
  return 0;
}

}  // namespace android
