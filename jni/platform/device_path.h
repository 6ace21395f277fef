// Fixed absolute device paths (zone database files, sysfs nodes) pass through
// here. On the device this is the identity. On the host, with ZELK_DEVICE_ROOT
// set, "/x/y" becomes "$ZELK_DEVICE_ROOT/x/y", so tests and the demo run the
// library against a directory tree that stands in for the device.
#pragma once

#include <string>

namespace android {

#ifdef __ANDROID__
inline std::string devicePath(const char* path) { return path; }
#else
std::string devicePath(const char* path);
#endif

}  // namespace android
