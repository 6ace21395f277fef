// Local sockets of the platform utility library (libcutils, on the host
// Debian's build of it), and the names the library reaches them by.
#pragma once

#include <cutils/sockets.h>

#include <string>

namespace android {

// Abstract socket names (a daemon's fixed name) pass through here. On the
// device this is the identity. On the host, with ZELK_SOCKET_PREFIX set,
// "name" becomes "$ZELK_SOCKET_PREFIX" "name": abstract names are shared by
// the whole machine, and the prefix keeps apart suites that run side by side
// (and any process that holds the device's name).
#ifdef __ANDROID__
inline std::string socketName(const char* name) { return name; }
#else
std::string socketName(const char* name);
#endif

}  // namespace android
