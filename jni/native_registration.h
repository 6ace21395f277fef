// Binding of one native-method table to one Java class, shared by every
// registration routine of the library on both builds.
#pragma once

#include <jni.h>

namespace android {

// Looks `className` up (slash-separated) and registers `numMethods` rows of
// `methods` on it. A class that cannot be found aborts the process through
// the platform log ("JNIHelp"). A failed RegisterNatives is logged at fatal
// priority under "JNIHelp", the pending exception summarised first and then
// cleared, and its negative result returned, so that the caller's later
// registrations still run. 0 on success.
int registerNativeMethods(JNIEnv* env, const char* className, const JNINativeMethod* methods,
                          int numMethods);

}  // namespace android
