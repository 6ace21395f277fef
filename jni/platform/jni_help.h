// Native-helper routines: native registration and the read-only byte-array
// view, from libnativehelper (on the host Debian's build of it).
#pragma once

#include <jni.h>
#include <stddef.h>

#ifdef __ANDROID__
#include <nativehelper/JNIHelp.h>
#include <nativehelper/ScopedPrimitiveArray.h>
#else

// libnativehelper's headers bring their own copy of jni.h. The host VM's
// jni.h, included above, declares the same interface under other include
// guards, so that copy is kept out; the one name only it declares, the C
// flavour of the environment pointer, is declared here.
#define LIBNATIVEHELPER_INCLUDE_JNI_JNI_H_
typedef const struct JNINativeInterface_* C_JNIEnv;
#include <nativehelper/JNIHelp.h>
#include <nativehelper/ScopedPrimitiveArray.h>

// This libnativehelper aborts the process when RegisterNatives fails; a failed
// registration has to be logged at fatal priority and its negative result
// returned, so that the registrations after it still run. Registration calls
// therefore reach hostRegisterNativeMethods (jni/platform/host/jni_help.cpp),
// which leaves a missing class to libnativehelper (its report and abort are
// the platform's) and handles a failed RegisterNatives itself.
int hostRegisterNativeMethods(JNIEnv* env, const char* className, const JNINativeMethod* methods,
                              int numMethods);
#define jniRegisterNativeMethods hostRegisterNativeMethods

#endif  // __ANDROID__
