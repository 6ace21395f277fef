// Native-helper routines: native registration and the read-only byte-array view.
#pragma once

#include <jni.h>
#include <stddef.h>

#ifdef __ANDROID__
#include <nativehelper/JNIHelp.h>
#include <nativehelper/ScopedPrimitiveArray.h>
#else

// Registers `methods` on the class named `className`. A missing class aborts the
// process; a failed RegisterNatives is logged at fatal priority (which does not
// stop the process) and its negative result returned.
extern "C" int jniRegisterNativeMethods(JNIEnv* env, const char* className,
                                        const JNINativeMethod* methods, int numMethods);

// Clears any pending exception and throws java.lang.NullPointerException.
extern "C" int jniThrowNullPointerException(JNIEnv* env, const char* msg);

// Read-only view of a Java byte array, released at scope exit without copy-back.
// Small arrays are copied into the view's own buffer; longer ones are pinned.
// A null array throws NullPointerException and yields a null get().
class ScopedByteArrayRO {
 public:
  ScopedByteArrayRO(JNIEnv* env, jbyteArray javaArray) : mEnv(env), mJavaArray(javaArray) {
    if (mJavaArray == nullptr) {
      jniThrowNullPointerException(mEnv, nullptr);
      return;
    }
    mSize = static_cast<size_t>(mEnv->GetArrayLength(mJavaArray));
    if (mSize <= kBufferSize) {
      mEnv->GetByteArrayRegion(mJavaArray, 0, static_cast<jsize>(mSize), mBuffer);
      mRawArray = mBuffer;
    } else {
      mRawArray = mEnv->GetByteArrayElements(mJavaArray, nullptr);
    }
  }

  ~ScopedByteArrayRO() {
    if (mRawArray != nullptr && mRawArray != mBuffer) {
      mEnv->ReleaseByteArrayElements(mJavaArray, mRawArray, JNI_ABORT);
    }
  }

  ScopedByteArrayRO(const ScopedByteArrayRO&) = delete;
  ScopedByteArrayRO& operator=(const ScopedByteArrayRO&) = delete;

  const jbyte* get() const { return mRawArray; }
  size_t size() const { return mSize; }
  jbyteArray getJavaArray() const { return mJavaArray; }

 private:
  static constexpr size_t kBufferSize = 1024;
  JNIEnv* const mEnv;
  const jbyteArray mJavaArray;
  jbyte* mRawArray = nullptr;
  size_t mSize = 0;
  jbyte mBuffer[kBufferSize];
};

#endif  // __ANDROID__
