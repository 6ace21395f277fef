// Pivot handler native: each event string goes to the vendor pivot daemon as
// one datagram on its abstract-namespace local socket. No reply, no retry,
// no connection kept between events.
#define LOG_TAG "ZPivotJNI"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "onload.h"
#include "platform/jni_help.h"
#include "platform/log.h"
#include "platform/sockets.h"
#include "platform/unique_fd.h"

namespace android {

using ::android::base::unique_fd;

static const char kPivotSocketName[] = "zdtf_pivot";

// Sends `message` and its terminating NUL as one datagram; 0 when the write
// went out (a short write included), -1 otherwise.
int send_request_to_server_use_local_socket(const char* message) {
  unique_fd sock(
      socket_local_client(kPivotSocketName, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_DGRAM));
  if (!sock.ok()) {
    ALOGD("socket local client error: %s", strerror(errno));
    return -1;
  }
  if (write(sock.get(), message, strlen(message) + 1) < 0) {
    ALOGD("socket local write error: %s", strerror(errno));
    return -1;
  }
  return 0;
}

static jint com_android_server_zpivot_JniHandler_sendEvent(JNIEnv* env, jobject, jstring event) {
  if (event == nullptr) return -1;
  const char* chars = env->GetStringUTFChars(event, nullptr);
  if (chars == nullptr) return -1;
  int result = send_request_to_server_use_local_socket(chars);
  env->ReleaseStringUTFChars(event, chars);
  return result;
}

static const JNINativeMethod method_table[] = {
    {"sendEvent", "(Ljava/lang/String;)I",
     reinterpret_cast<void*>(com_android_server_zpivot_JniHandler_sendEvent)},
};

int register_zelk_framework_pivot(JNIEnv* env) {
  return jniRegisterNativeMethods(env, "com/android/server/zpivot/PivotJniHandler", method_table,
                                  sizeof(method_table) / sizeof(method_table[0]));
}

}  // namespace android
