// Fingerprint icon policy natives: icon bytes from a file or a Java array,
// handed to the permission-checked icon decoder.
#define LOG_TAG "_Z_NativeIconPolicy"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "IconData.h"
#include "IconDecoderJni.h"
#include "native_registration.h"
#include "onload.h"
#include "platform/log.h"

namespace android {

static constexpr size_t kStagingSize = 4096;

// Without blocking: opening a FIFO that has no writer would otherwise wait
// for one for ever. Whatever is not a regular file is refused after fstat.
static int openNoFollow(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads the file into a record of `size` bytes. Null when the bytes read differ
// from the size: shorter, longer, or a failed read.
static Data* readWholeFile(int fd, int32_t size) {
  Data* record = newDataZeroed(static_cast<uint64_t>(size));
  if (record == nullptr) return nullptr;
  uint8_t staging[kStagingSize];
  uint64_t total = 0;
  // Stops once more than `size` bytes have come: the file is broken by then,
  // and a file that never ends (a device, a growing file) cannot hold the
  // loop.
  while (total <= record->length) {
    ssize_t got = read(fd, staging, sizeof(staging));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (total < record->length) {
      uint64_t room = record->length - total;
      uint64_t keep = static_cast<uint64_t>(got) < room ? static_cast<uint64_t>(got) : room;
      memcpy(record->data + total, staging, static_cast<size_t>(keep));
    }
    total += static_cast<uint64_t>(got);
  }
  if (total != record->length) {
    discardData(record);
    return nullptr;
  }
  return record;
}

static jbyteArray com_android_server_biometrics_sensors_fingerprint_hidl_IconPolicy_DecodeFile(
    JNIEnv* env, jobject, jstring jpath) {
  if (jpath == nullptr) return nullptr;
  const char* path = env->GetStringUTFChars(jpath, nullptr);
  if (path == nullptr) return nullptr;

  jbyteArray result = nullptr;
  int fd = openNoFollow(path);
  if (fd < 0) {
    ALOGE("open(%s) failed", path);
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      ALOGE("fstat() failed");
      close(fd);
    } else {
      // Only a regular file has a size to read it by: a FIFO, a device or a
      // directory is refused unread, as broken. So is a file larger than
      // the signed 32-bit count the size is taken as.
      Data* record = nullptr;
      if (S_ISREG(st.st_mode) && st.st_size >= 0 && st.st_size <= INT32_MAX) {
        record = readWholeFile(fd, static_cast<int32_t>(st.st_size));
      }
      close(fd);
      if (record == nullptr) {
        ALOGE("data broken");
      } else {
        result = decode(env, record);
        discardData(record);
      }
    }
  }
  env->ReleaseStringUTFChars(jpath, path);
  return result;
}

static jbyteArray com_android_server_biometrics_sensors_fingerprint_hidl_IconPolicy_DecodeData(
    JNIEnv* env, jobject, jbyteArray array) {
  if (array == nullptr || env->GetArrayLength(array) < 1) {
    ALOGE("Data is not enough");
    return nullptr;
  }
  jsize length = env->GetArrayLength(array);
  jbyte* elements = env->GetByteArrayElements(array, nullptr);
  if (elements == nullptr) return nullptr;

  jbyteArray result = nullptr;
  Data* record =
      newDataView(reinterpret_cast<const uint8_t*>(elements), static_cast<uint64_t>(length));
  if (record != nullptr) {
    result = decode(env, record);
    discardData(record);
  }
  // The array is input only. JNI_ABORT copies nothing back: a VM that handed
  // out a copy would otherwise write the old bytes over whatever another
  // thread stored in the array meanwhile.
  env->ReleaseByteArrayElements(array, elements, JNI_ABORT);
  return result;
}

static const JNINativeMethod method_table[] = {
    {"nDecodeFile", "(Ljava/lang/String;)[B",
     reinterpret_cast<void*>(
         com_android_server_biometrics_sensors_fingerprint_hidl_IconPolicy_DecodeFile)},
    {"nDecodeData", "([B)[B",
     reinterpret_cast<void*>(
         com_android_server_biometrics_sensors_fingerprint_hidl_IconPolicy_DecodeData)},
};

int register_com_android_server_biometrics_sensors_fingerprint_hidl_IconPolicy(JNIEnv* env) {
  return registerNativeMethods(env,
                               "com/android/server/biometrics/sensors/fingerprint/hidl/IconPolicy",
                               method_table, sizeof(method_table) / sizeof(method_table[0]));
}

}  // namespace android
