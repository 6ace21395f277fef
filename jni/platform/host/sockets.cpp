// Host local sockets.
#include "platform/sockets.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

extern "C" int socket_local_client(const char* name, int namespaceId, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_LOCAL;
  std::string path;
  switch (namespaceId) {
    case ANDROID_SOCKET_NAMESPACE_ABSTRACT:
      path.push_back('\0');
      path += name;
      break;
    case ANDROID_SOCKET_NAMESPACE_RESERVED:
      path = std::string("/dev/socket/") + name;
      break;
    case ANDROID_SOCKET_NAMESPACE_FILESYSTEM:
      path = name;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  // The abstract name carries no terminator; filesystem names need one.
  size_t needed = path.size() + (namespaceId == ANDROID_SOCKET_NAMESPACE_ABSTRACT ? 0 : 1);
  if (needed > sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + needed);

  int fd = socket(AF_LOCAL, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}
