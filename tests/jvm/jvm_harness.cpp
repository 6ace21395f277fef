/*
 * Gives the bridge tests one shared JNI environment and helpers that turn Java classes, strings,
 * byte arrays and exceptions into C++ values. All of them work through gEnv, which stays null
 * until the test main has created the VM, so none may run before that. A JNIEnv belongs to one
 * thread, so the helpers must stay on the thread that created the VM. The class and instance
 * caches hold global references for the life of the process, and take no lock.
 */
#include "jvm_harness.h"

#include <map>
#include <mutex>
#include <string>

namespace zelk::test {

extern JNIEnv* gEnv;
JNIEnv* gEnv = nullptr;

JNIEnv* env() { return gEnv; }

const char* libraryPath() { return ZELK_LIBRARY_PATH; }

// The cache needs a global reference because a local one dies when its LocalFrame is popped. A
// failed lookup is not cached: it prints and clears the exception, returns null, and is tried
// again on the next call.
jclass findClass(const char* name) {
  static std::map<std::string, jclass> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  jclass local = gEnv->FindClass(name);
  if (local == nullptr) {
    gEnv->ExceptionDescribe();
    gEnv->ExceptionClear();
    return nullptr;
  }
  auto global = static_cast<jclass>(gEnv->NewGlobalRef(local));
  gEnv->DeleteLocalRef(local);
  cache[name] = global;
  return global;
}

// Fields start at Java's default values, and whatever one test writes to them is still there for
// the next, since the instance is shared.
jobject instanceOf(const char* className) {
  static std::map<std::string, jobject> cache;
  auto it = cache.find(className);
  if (it != cache.end()) return it->second;
  jobject local = gEnv->AllocObject(findClass(className));
  jobject global = gEnv->NewGlobalRef(local);
  gEnv->DeleteLocalRef(local);
  cache[className] = global;
  return global;
}

std::string takeException() {
  jthrowable t = gEnv->ExceptionOccurred();
  if (t == nullptr) return "";
  // Clear first: the JNI calls below are not permitted while an exception is pending.
  gEnv->ExceptionClear();
  jclass cls = gEnv->GetObjectClass(t);
  jclass classClass = gEnv->FindClass("java/lang/Class");
  jmethodID getName = gEnv->GetMethodID(classClass, "getName", "()Ljava/lang/String;");
  auto name = static_cast<jstring>(gEnv->CallObjectMethod(cls, getName));
  gEnv->ExceptionCheck();
  std::string result = stringOf(name).value_or("?");
  gEnv->DeleteLocalRef(name);
  gEnv->DeleteLocalRef(classClass);
  gEnv->DeleteLocalRef(cls);
  gEnv->DeleteLocalRef(t);
  return result;
}

jbyteArray newBytes(const std::vector<uint8_t>& bytes) {
  jbyteArray array = gEnv->NewByteArray(static_cast<jsize>(bytes.size()));
  gEnv->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                           reinterpret_cast<const jbyte*>(bytes.data()));
  return array;
}

std::optional<std::vector<uint8_t>> bytesOf(jbyteArray array) {
  if (array == nullptr) return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(gEnv->GetArrayLength(array)));
  gEnv->GetByteArrayRegion(array, 0, static_cast<jsize>(out.size()),
                           reinterpret_cast<jbyte*>(out.data()));
  return out;
}

jstring newString(const char* utf8) { return utf8 ? gEnv->NewStringUTF(utf8) : nullptr; }

std::optional<std::string> stringOf(jstring s) {
  if (s == nullptr) return std::nullopt;
  const char* chars = gEnv->GetStringUTFChars(s, nullptr);
  // The copy is made before the characters are released. JNI's modified UTF-8 encodes U+0000 as
  // two non-zero bytes, so stopping at the terminator loses nothing.
  std::string out(chars);
  gEnv->ReleaseStringUTFChars(s, chars);
  return out;
}

}  // namespace zelk::test
