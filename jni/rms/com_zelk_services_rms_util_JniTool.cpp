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

#include "onload.h"
#include "platform/jni_help.h"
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

// NewStringUTF accepts modified UTF-8 only; any other bytes are undefined
// behaviour in JNI. ART's CheckJNI aborts the calling process on them (here
// the system server), and other VMs drop or misread bytes silently. The files
// read are the caller's choice and may hold anything, so their bytes are
// checked first and repaired when they are not modified UTF-8.

// The length of the well-formed modified UTF-8 sequence at s[0], or 0. n is
// the number of bytes left, none of them zero: 01..7F, C0 80 (U+0000), C2..DF
// and a continuation, and three-byte sequences that are not overlong
// (surrogates encoded in three bytes included, as the VM writes them).
static size_t modifiedUtf8SequenceLength(const unsigned char* s, size_t n) {
  auto continuation = [s, n](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  const unsigned char lead = s[0];
  if (lead <= 0x7F) return 1;
  if (lead == 0xC0) return n > 1 && s[1] == 0x80 ? 2 : 0;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead == 0xE0) return n > 1 && s[1] >= 0xA0 && continuation(1) && continuation(2) ? 3 : 0;
  if (lead >= 0xE1 && lead <= 0xEF) return continuation(1) && continuation(2) ? 3 : 0;
  return 0;
}

// The code point of a well-formed standard four-byte sequence at s[0]
// (U+10000..U+10FFFF, not overlong), or 0 when there is none.
static uint32_t fourByteCodePoint(const unsigned char* s, size_t n) {
  if (n < 4) return 0;
  for (size_t i = 1; i < 4; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
  }
  const unsigned char lead = s[0];
  if (lead == 0xF0) {
    if (s[1] < 0x90) return 0;
  } else if (lead == 0xF4) {
    if (s[1] > 0x8F) return 0;
  } else if (lead < 0xF1 || lead > 0xF3) {
    return 0;
  }
  return (static_cast<uint32_t>(lead & 0x07) << 18) | (static_cast<uint32_t>(s[1] & 0x3F) << 12) |
         (static_cast<uint32_t>(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
}

// One UTF-16 code unit in three bytes (the form modified UTF-8 gives to
// U+0800..U+FFFF, surrogates included).
static void appendThreeByteUnit(std::string* out, uint32_t unit) {
  out->push_back(static_cast<char>(0xE0 | (unit >> 12)));
  out->push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
  out->push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

// The bytes[0, length) (no zero among them) as NUL-terminated modified UTF-8
// for NewStringUTF: the bytes themselves when they already are (so the usual
// ASCII control text goes through untouched), otherwise a repaired copy kept
// in *repaired. The copy keeps every well-formed sequence, turns a standard
// four-byte sequence into its surrogate pair, and puts U+FFFD for each byte
// that does not start a well-formed sequence, one per byte, so no stray byte
// swallows the text after it.
static const char* asModifiedUtf8(const char* bytes, size_t length, std::string* repaired) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  for (size_t step; i < length && (step = modifiedUtf8SequenceLength(s + i, length - i)) != 0;) {
    i += step;
  }
  if (i == length) return bytes;
  // At most three bytes out per byte in: U+FFFD for one, a pair for four.
  repaired->reserve(3 * length + 1);
  repaired->assign(bytes, i);
  while (i < length) {
    if (size_t step = modifiedUtf8SequenceLength(s + i, length - i)) {
      repaired->append(bytes + i, step);
      i += step;
    } else if (uint32_t codePoint = fourByteCodePoint(s + i, length - i)) {
      codePoint -= 0x10000;
      appendThreeByteUnit(repaired, 0xD800 | (codePoint >> 10));
      appendThreeByteUnit(repaired, 0xDC00 | (codePoint & 0x3FF));
      i += 4;
    } else {
      appendThreeByteUnit(repaired, 0xFFFD);
      ++i;
    }
  }
  return repaired->c_str();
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
// untrimmed, bytes that are not modified UTF-8 repaired as above; null when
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
  return jniRegisterNativeMethods(env, "com/zelk/services/rms/util/JniTool", method_table,
                                  sizeof(method_table) / sizeof(method_table[0]));
}

}  // namespace android
