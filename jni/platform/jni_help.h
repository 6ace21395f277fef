// Native-helper routines: the read-only byte-array view and the null-pointer
// throw, from libnativehelper (on the host Debian's build of it). Native
// registration is the library's own (native_registration.h), on both builds.
#pragma once

#include <jni.h>
#include <stddef.h>

#ifndef __ANDROID__
// libnativehelper's headers bring their own copy of jni.h. The host VM's
// jni.h, included above, declares the same interface under other include
// guards, so that copy is kept out; the one name only it declares, the C
// flavour of the environment pointer, is declared here.
#define LIBNATIVEHELPER_INCLUDE_JNI_JNI_H_
typedef const struct JNINativeInterface_* C_JNIEnv;
#endif  // __ANDROID__

#include <nativehelper/JNIHelp.h>
#include <nativehelper/ScopedPrimitiveArray.h>
