// Caller check and Java result of the icon decoder.
#define LOG_TAG "_Z_NativeIconPolicy"

#include "IconDecoderJni.h"

#include <cstdint>

#include "IconDecoder.h"
#include "platform/binder.h"
#include "platform/log.h"

namespace android {

static constexpr uid_t kSystemUid = 1000;

// Built once at load and kept for the life of the process.
static const String16 kManageFingerprintPermission("android.permission.MANAGE_FINGERPRINT");

static void logLine(int priority, const char* message) {
  __android_log_print(priority, LOG_TAG, "%s", message);
}

// Refusals are not logged: a caller without the right learns nothing.
static bool callerMayDecode() {
  IPCThreadState* ipc = IPCThreadState::self();
  pid_t pid = ipc->getCallingPid();
  uid_t uid = ipc->getCallingUid();
  if (uid != kSystemUid) return false;
  return PermissionCache::checkPermission(kManageFingerprintPermission, pid, kSystemUid);
}

jbyteArray decode(JNIEnv* env, Data* input) {
  if (!callerMayDecode()) return nullptr;
  Data* image = decodeContainer(input, logLine);
  if (image == nullptr) return nullptr;

  jbyteArray result = nullptr;
  uint64_t size = image->length - image->offset;
  if (size <= INT32_MAX) {
    jsize n = static_cast<jsize>(size);
    result = env->NewByteArray(n);
    if (result != nullptr && n > 0) {
      env->SetByteArrayRegion(result, 0, n,
                              reinterpret_cast<const jbyte*>(image->data + image->offset));
    }
  }
  discardData(image);
  return result;
}

}  // namespace android
