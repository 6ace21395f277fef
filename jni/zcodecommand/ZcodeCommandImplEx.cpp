// Host stand-in for the sibling library libzcodecommand: the device's own
// library registers its command bridge here; this one registers nothing and
// returns 0.
#include <jni.h>

namespace android {

__attribute__((visibility("default"))) int register_android_server_am_ZcodeCommandImplEx(
    JNIEnv* /*env*/) {
  return 0;
}

}  // namespace android
