/*
 * Puts absolute device paths under the directory named by ZELK_DEVICE_ROOT; relative paths, or an
 * unset or empty root, leave the path unchanged.
 */
#include "platform/device_path.h"

#include <cstdlib>

namespace android {

std::string devicePath(const char* path) {
  const char* root = getenv("ZELK_DEVICE_ROOT");
  if (root == nullptr || root[0] == '\0' || path[0] != '/') return path;
  std::string mapped(root);
  while (!mapped.empty() && mapped.back() == '/') mapped.pop_back();
  return mapped + path;
}

}  // namespace android
