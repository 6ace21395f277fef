// decode: the icon decoder behind the fingerprint-management permission,
// answering with a Java byte array.
#pragma once

#include <jni.h>

#include "IconData.h"

namespace android {

// The plain image of the icon in `input` as a new Java byte array, or null
// when the caller is not the system user holding MANAGE_FINGERPRINT, the
// input is not a decodable icon or the array cannot be made. The input stays
// with the caller, its bytes unchanged.
jbyteArray decode(JNIEnv* env, Data* input);

}  // namespace android
