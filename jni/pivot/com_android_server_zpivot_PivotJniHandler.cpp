// Pivot handler native: each event string goes to the vendor pivot daemon as
// one datagram on its abstract-namespace local socket. No reply, no retry,
// no connection kept between events.
#define LOG_TAG "ZPivotJNI"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "native_registration.h"
#include "onload.h"
#include "platform/log.h"
#include "platform/sockets.h"
#include "platform/unique_fd.h"

namespace android {

using ::android::base::unique_fd;

static const char kPivotSocketName[] = "zdtf_pivot";

// A daemon that is bound but does not read lets its queue fill, and a write
// to it then waits for room. The wait is bounded so that the caller (a
// system-server thread) gets its answer, -1, after about this long.
static constexpr int64_t kSendTimeoutNs = 1000000000;

static int64_t monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

static void setSendTimeout(int fd, int64_t ns) {
  timeval timeout;
  timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
  timeout.tv_usec = static_cast<suseconds_t>(ns % 1000000000 / 1000);
  // Zero would mean no limit at all.
  if (timeout.tv_sec == 0 && timeout.tv_usec == 0) timeout.tv_usec = 1;
  // Should the option not take, the write is made all the same.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// One datagram, waiting at most kSendTimeoutNs for room in the daemon's
// queue. A signal ends a wait that has a timeout with EINTR instead of
// restarting it; nothing was sent then, so the write is made again for the
// time that is left.
static ssize_t writeWithTimeout(int fd, const char* data, size_t size) {
  const int64_t deadline = monotonicNs() + kSendTimeoutNs;
  setSendTimeout(fd, kSendTimeoutNs);
  for (;;) {
    ssize_t sent = write(fd, data, size);
    if (sent >= 0 || errno != EINTR) return sent;
    const int64_t left = deadline - monotonicNs();
    if (left <= 0) {
      errno = EAGAIN;
      return -1;
    }
    setSendTimeout(fd, left);
  }
}

// Sends `message` and its terminating NUL as one datagram; 0 when the write
// went out (a short write included), -1 otherwise.
int send_request_to_server_use_local_socket(const char* message) {
  unique_fd sock(socket_local_client(socketName(kPivotSocketName).c_str(),
                                     ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_DGRAM));
  if (!sock.ok()) {
    ALOGD("socket local client error: %s", strerror(errno));
    return -1;
  }
  const ssize_t sent = writeWithTimeout(sock.get(), message, strlen(message) + 1);
  if (sent < 0) {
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
  return registerNativeMethods(env, "com/android/server/zpivot/PivotJniHandler", method_table,
                               sizeof(method_table) / sizeof(method_table[0]));
}

}  // namespace android
