// In-process Java VM for the bridge tests: the test binary starts one VM, the
// VM loads libzelk_servers through System.load (so it runs JNI_OnLoad itself),
// and tests call the natives through the Java classes that declare them.
#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zelk::test {

JNIEnv* env();

// Global reference to a class of the test class path ("a/b/C").
jclass findClass(const char* name);
// One instance per class, made without running a constructor.
jobject instanceOf(const char* className);

// Name of the pending exception's class ("java.lang.NullPointerException"),
// cleared; "" when none is pending.
std::string takeException();

jbyteArray newBytes(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> bytesOf(jbyteArray array);  // nullopt for null
jstring newString(const char* utf8);                            // null for nullptr
std::optional<std::string> stringOf(jstring s);                 // nullopt for null

// Calls the instance method `method` with signature `sig` on the class's
// instance. R picks the call: void, jint, jlong, jboolean, jbyte or jobject.
template <typename R, typename... A>
R call(const char* className, const char* method, const char* sig, A... args) {
  JNIEnv* e = env();
  jobject self = instanceOf(className);
  jmethodID id = e->GetMethodID(findClass(className), method, sig);
  if (id == nullptr) {
    e->ExceptionDescribe();
    e->ExceptionClear();
    if constexpr (std::is_void_v<R>)
      return;
    else
      return R{};
  }
  // ExceptionCheck after each call keeps the VM's JNI checker content; the
  // exception itself stays pending for takeException().
  if constexpr (std::is_void_v<R>) {
    e->CallVoidMethod(self, id, args...);
    e->ExceptionCheck();
  } else {
    R result{};
    if constexpr (std::is_same_v<R, jint>) {
      result = e->CallIntMethod(self, id, args...);
    } else if constexpr (std::is_same_v<R, jlong>) {
      result = e->CallLongMethod(self, id, args...);
    } else if constexpr (std::is_same_v<R, jboolean>) {
      result = e->CallBooleanMethod(self, id, args...);
    } else if constexpr (std::is_same_v<R, jbyte>) {
      result = e->CallByteMethod(self, id, args...);
    } else {
      static_assert(std::is_convertible_v<R, jobject>, "unsupported result type");
      result = static_cast<R>(e->CallObjectMethod(self, id, args...));
    }
    e->ExceptionCheck();
    return result;
  }
}

// Pops the local references made in a scope (tests make many).
class LocalFrame {
 public:
  LocalFrame() { env()->PushLocalFrame(256); }
  ~LocalFrame() { env()->PopLocalFrame(nullptr); }
};

// Paths the build passes in.
const char* libraryPath();

}  // namespace zelk::test
