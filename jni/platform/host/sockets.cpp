/*
 * Derives host socket names, reading the environment afresh on each call.
 */
#include "platform/sockets.h"

#include <cstdlib>

namespace android {

std::string socketName(const char* name) {
  const char* prefix = getenv("ZELK_SOCKET_PREFIX");
  // No separator is added: "t1" and "foo" give "t1foo".
  return prefix == nullptr ? std::string(name) : std::string(prefix) + name;
}

}  // namespace android
