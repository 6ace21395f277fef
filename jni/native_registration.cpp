// Native registration. Done here rather than by libnativehelper's
// jniRegisterNativeMethods: that routine aborts the process when
// RegisterNatives fails (Debian's build does), where one failed table must
// only be logged so that JNI_OnLoad goes on with the others.
#define LOG_TAG "JNIHelp"

#include "native_registration.h"

#include <string>

#include "platform/log.h"

namespace android {

namespace {

// Calls a no-argument String method of `object`; false when the call fails
// or its characters cannot be had, with `isNull` set for a null answer.
bool callStringMethod(JNIEnv* env, jobject object, jclass clazz, const char* name, std::string* out,
                      bool* isNull) {
  jmethodID method = env->GetMethodID(clazz, name, "()Ljava/lang/String;");
  if (method == nullptr) {
    env->ExceptionClear();
    return false;
  }
  auto text = static_cast<jstring>(env->CallObjectMethod(object, method));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  *isNull = text == nullptr;
  if (text == nullptr) return true;
  const char* chars = env->GetStringUTFChars(text, nullptr);
  bool ok = chars != nullptr;
  if (ok) {
    *out = chars;
    env->ReleaseStringUTFChars(text, chars);
  } else {
    env->ExceptionClear();
  }
  env->DeleteLocalRef(text);
  return ok;
}

// "ClassName: message" of a throwable, or the class name alone when the
// message is null. False when either text cannot be obtained.
bool exceptionSummary(JNIEnv* env, jthrowable exception, std::string* summary) {
  jclass exceptionClass = env->GetObjectClass(exception);
  jclass classClass = env->GetObjectClass(exceptionClass);
  std::string className;
  std::string message;
  bool nameNull = false;
  bool messageNull = false;
  bool ok = callStringMethod(env, exceptionClass, classClass, "getName", &className, &nameNull) &&
            !nameNull &&
            callStringMethod(env, exception, exceptionClass, "getMessage", &message, &messageNull);
  env->DeleteLocalRef(classClass);
  env->DeleteLocalRef(exceptionClass);
  if (!ok) return false;
  *summary = messageNull ? className : className + ": " + message;
  return true;
}

}  // namespace

int registerNativeMethods(JNIEnv* env, const char* className, const JNINativeMethod* methods,
                          int numMethods) {
  jclass clazz = env->FindClass(className);
  if (clazz == nullptr) {
    __android_log_assert("clazz == NULL", LOG_TAG,
                         "Native registration unable to find class '%s'; aborting...", className);
  }
  int result = env->RegisterNatives(clazz, methods, numMethods);
  env->DeleteLocalRef(clazz);
  if (result == 0) return 0;

  // The failure leaves an exception pending. It is summarised and cleared
  // here: the registrations that follow make JNI calls, which must not run
  // with an exception pending.
  jthrowable exception = env->ExceptionOccurred();
  if (exception != nullptr) {
    env->ExceptionClear();
    std::string summary;
    if (exceptionSummary(env, exception, &summary)) {
      __android_log_print(ANDROID_LOG_FATAL, LOG_TAG, "%s", summary.c_str());
    }
    env->DeleteLocalRef(exception);
  }
  __android_log_print(ANDROID_LOG_FATAL, LOG_TAG, "RegisterNatives failed for '%s'; aborting...",
                      className);
  return result;
}

}  // namespace android
