// Resource manager natives: thread and process groups (see cgroup_policy.h)
// and small tools that write and read kernel and cgroup control files.
#define LOG_TAG "JNITool"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "modified_utf8.h"
#include "native_registration.h"
#include "onload.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "rms/cgroup_policy.h"

namespace android {

using ::android::base::unique_fd;

// Relative on purpose: resolved against the process's working directory.
static const char kRscCgroupPath[] = "sys/rsc/rsc_cgroup";
static constexpr size_t kReadLimit = 4096;

// The control file's descriptor: -1 until an open succeeds, then kept for
// the life of the process. The lock makes the first open happen once when
// callers race; a failed open leaves -1 so the next caller tries again.
static int gRscCgroupFd = -1;
static std::mutex gRscCgroupLock;

// Copies a Java string's modified UTF-8 and releases it at once, so no file
// is touched while VM characters are held. False for null or when the
// characters cannot be had.
static bool copyJavaString(JNIEnv* env, jstring string, std::string* out) {
  if (string == nullptr) return false;
  const char* chars = env->GetStringUTFChars(string, nullptr);
  if (chars == nullptr) return false;
  out->assign(chars);
  env->ReleaseStringUTFChars(string, chars);
  return true;
}

static jint com_zelk_services_rms_util_JniTool_setProcessGroup(JNIEnv*, jobject, jint pid,
                                                               jint group, jint flags) {
  return setProcessGroup(pid, group, flags);
}

static void com_zelk_services_rms_util_JniTool_setThreadGroup(JNIEnv*, jobject, jint tid,
                                                              jint group) {
  setCgrpPolicy(tid, group);
}

// Writes `value` over the start of an existing file: no creation, no
// truncation. The bytes written, or -1.
static jint com_zelk_services_rms_util_JniTool_writeFile(JNIEnv* env, jobject, jstring jpath,
                                                         jstring jvalue) {
  std::string path;
  std::string value;
  if (!copyJavaString(env, jpath, &path) || !copyJavaString(env, jvalue, &value)) return -1;
  unique_fd fd(open(path.c_str(), O_WRONLY));
  if (!fd.ok()) {
    ALOGW("Unable to open %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  return static_cast<jint>(write(fd.get(), value.data(), value.size()));
}

// Writes `value` through the kept control-file descriptor. The bytes
// written, or -1; a short write is returned as it came.
static jint com_zelk_services_rms_util_JniTool_writeRscCgroup(JNIEnv* env, jobject,
                                                              jstring jvalue) {
  std::string value;
  if (!copyJavaString(env, jvalue, &value)) return -1;
  int fd;
  {
    std::lock_guard<std::mutex> lock(gRscCgroupLock);
    if (gRscCgroupFd == -1) gRscCgroupFd = open(kRscCgroupPath, O_WRONLY);
    fd = gRscCgroupFd;
    if (fd < 0) {
      ALOGW("Unable to open %s: %s\n", kRscCgroupPath, strerror(errno));
      return -1;
    }
  }
  // Once set the descriptor never changes or closes, so writes need no lock.
  return static_cast<jint>(write(fd, value.data(), value.size()));
}

// The first 4096 bytes of a file as a string, up to the first zero byte and
// untrimmed, bytes that are not modified UTF-8 repaired (modified_utf8.h); null when
// the file cannot be opened or nothing is read.
static jstring com_zelk_services_rms_util_JniTool_ReadFile(JNIEnv* env, jobject, jstring jpath) {
  std::string path;
  if (!copyJavaString(env, jpath, &path)) return nullptr;
  // One byte beyond the limit stays zero and ends the text of a full read.
  char buffer[kReadLimit + 1] = {};
  ssize_t count;
  {
    unique_fd fd(open(path.c_str(), O_RDONLY));
    if (!fd.ok()) {
      ALOGW("Unable to open %s: %s\n", path.c_str(), strerror(errno));
      return nullptr;
    }
    count = read(fd.get(), buffer, kReadLimit);
  }
  if (count <= 0) {
    ALOGW("Empty %s", path.c_str());
    return nullptr;
  }
  std::string repaired;
  return env->NewStringUTF(
      asModifiedUtf8(buffer, strnlen(buffer, static_cast<size_t>(count)), &repaired));
}

static const JNINativeMethod method_table[] = {
    {"setProcessGroup", "(III)I",
     reinterpret_cast<void*>(com_zelk_services_rms_util_JniTool_setProcessGroup)},
    {"setThreadGroup", "(II)V",
     reinterpret_cast<void*>(com_zelk_services_rms_util_JniTool_setThreadGroup)},
    {"writeFile", "(Ljava/lang/String;Ljava/lang/String;)I",
     reinterpret_cast<void*>(com_zelk_services_rms_util_JniTool_writeFile)},
    {"writeRscCgroup", "(Ljava/lang/String;)I",
     reinterpret_cast<void*>(com_zelk_services_rms_util_JniTool_writeRscCgroup)},
    {"readFile", "(Ljava/lang/String;)Ljava/lang/String;",
     reinterpret_cast<void*>(com_zelk_services_rms_util_JniTool_ReadFile)},
};

int register_com_zelk_services_rms_util_JniTool(JNIEnv* env) {
  return registerNativeMethods(env, "com/zelk/services/rms/util/JniTool", method_table,
                               sizeof(method_table) / sizeof(method_table[0]));
}

}  // namespace android
