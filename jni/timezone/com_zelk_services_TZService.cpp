// Time-zone manager service natives: create a database manager, install a
// downloaded database, and answer location queries.
#define LOG_TAG "_Z_TZService-JNI"

#include <string.h>

#include <string>

#include "modified_utf8.h"
#include "native_registration.h"
#include "onload.h"
#include "platform/log.h"
#include "timezone/TimeZoneDB.h"

namespace android {

namespace {
constexpr int32_t kAnswerSize = 100;
}

// A handle of 0 names no manager: it is answered like a manager with no
// database, rather than followed.
static jint updateTimeZoneDB(JNIEnv*, jobject, jlong handle) {
  ALOGD("updateTimeZoneDB");
  auto* manager = reinterpret_cast<TimeZoneDB*>(handle);
  return manager != nullptr ? manager->updateTimeZoneDB() : -1;
}

static jstring locationToTimeZone(JNIEnv* env, jobject, jlong handle, jdouble latitude,
                                  jdouble longitude) {
  ALOGD("locationToTimeZone");
  char answer[kAnswerSize];
  memset(answer, 0, sizeof(answer));
  auto* manager = reinterpret_cast<TimeZoneDB*>(handle);
  if (manager != nullptr) {
    manager->locationToTimeZone(static_cast<float>(latitude), static_cast<float>(longitude), answer,
                                kAnswerSize);
  } else {
    strcpy(answer, "error:The timezone db file is not open,may timezone db is invalid!");
  }
  // Zone ids come from the database file, which anyone who can write the
  // download can fill with a valid digest: the bytes are repaired to what
  // NewStringUTF accepts.
  std::string repaired;
  return env->NewStringUTF(asModifiedUtf8(answer, strnlen(answer, sizeof(answer)), &repaired));
}

static jlong initTimeZoneDB(JNIEnv*, jobject) {
  ALOGD("initTimeZoneDB");
  return reinterpret_cast<jlong>(TimeZoneDB::createTimeZoneDB());
}

static const JNINativeMethod method_table[] = {
    {"nativeUpdateTimeZoneDB", "(J)I", reinterpret_cast<void*>(updateTimeZoneDB)},
    {"nativeLocationToTimeZone", "(JDD)Ljava/lang/String;",
     reinterpret_cast<void*>(locationToTimeZone)},
    {"initNativeTimeZoneDB", "()J", reinterpret_cast<void*>(initTimeZoneDB)},
};

int register_com_zelk_services_TZService(JNIEnv* env) {
  return registerNativeMethods(env, "com/zelk/services/timezone/TZManagerService", method_table,
                               sizeof(method_table) / sizeof(method_table[0]));
}

}  // namespace android
