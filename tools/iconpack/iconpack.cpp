// iconpack: wraps image files into version-1 fingerprint icon containers and
// unpacks them again with the library's own decoder (without the caller check
// that guards it inside the system server).
//
//   iconpack pack IN OUT     IN's bytes (at most 65535) into a container
//   iconpack unpack IN OUT   the plain image of IN; input without the
//                            container's marker is a plain image already
//
// Errors are one line on stderr and a non-zero exit; OUT is then untouched,
// since it is only ever replaced by a complete temporary file.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IconData.h"
#include "IconDecoder.h"
#include "icon_format.h"
#include "icon_writer.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void fail(const std::string& what, const std::string& why) {
  fprintf(stderr, "iconpack: %s: %s\n", what.c_str(), why.c_str());
}

bool readFile(const char* path, std::vector<uint8_t>* out) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    fail(path, strerror(errno));
    return false;
  }
  uint8_t buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fail(path, strerror(errno));
      close(fd);
      return false;
    }
    if (got == 0) break;
    out->insert(out->end(), buffer, buffer + got);
  }
  close(fd);
  return true;
}

bool writeAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    bytes += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// Writes a temporary file beside `path` and renames it over `path`, so that
// `path` holds either its old content or the whole new one.
bool replaceFile(const char* path, const std::vector<uint8_t>& bytes) {
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    fail(path, strerror(errno));
    return false;
  }
  mode_t mask = umask(0);
  umask(mask);
  bool ok =
      fchmod(fd, 0666 & ~mask) == 0 && writeAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  int savedErrno = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && rename(temp.c_str(), path) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    fail(path, strerror(savedErrno));
  }
  return ok;
}

int pack(const char* in, const char* out) {
  std::vector<uint8_t> image;
  if (!readFile(in, &image)) return kExitFailed;
  if (image.size() > android::kIconMaxImageLength) {
    fail(in, std::to_string(image.size()) + " bytes is more than an icon holds (" +
                 std::to_string(android::kIconMaxImageLength) + ")");
    return kExitFailed;
  }
  return replaceFile(out, android::packIconV1(image)) ? 0 : kExitFailed;
}

int unpack(const char* in, const char* out) {
  std::vector<uint8_t> icon;
  if (!readFile(in, &icon)) return kExitFailed;
  // The decoder's first error says what was wrong; the rest follows from it.
  std::string firstError;
  android::IconLog log = [&firstError](int priority, const char* message) {
    if (priority >= android::kIconLogError && firstError.empty()) firstError = message;
  };
  android::Data* input = android::newDataView(icon.data(), icon.size());
  android::Data* image = input ? android::decodeContainer(input, log) : nullptr;
  android::discardData(input);
  if (image == nullptr) {
    fail(in, "not a decodable icon" + (firstError.empty() ? "" : " (" + firstError + ")"));
    return kExitFailed;
  }
  std::vector<uint8_t> bytes(image->data + image->offset, image->data + image->length);
  android::discardData(image);
  return replaceFile(out, bytes) ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "pack") == 0) return pack(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "unpack") == 0) return unpack(argv[2], argv[3]);
  fprintf(stderr, "usage: iconpack pack|unpack IN OUT\n");
  return kExitUsage;
}
