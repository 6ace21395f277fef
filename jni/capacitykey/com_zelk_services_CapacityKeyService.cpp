// Capacitive key service natives: key sensitivity and the service-state
// record, forwarded to the capacitive key HAL.
#define LOG_TAG "_Z_capacity_key_jni"

#include <mutex>

#include "native_registration.h"
#include "onload.h"
#include "platform/hal/ICapacityKey.h"
#include "platform/jni_help.h"
#include "platform/log.h"

namespace android {

using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::zelk::hardware::capacity_key::V1_0::ICapacityKey;

// Process-wide handle: empty at load, connected lazily and checked with ping
// before each use; released at exit.
static sp<ICapacityKey> gCapacityKeyHal;
// Serialises the associate step and the call that uses the handle.
static std::mutex gCapacityKeyLock;

// Caller holds gCapacityKeyLock.
static void capacitykey_associate() {
  if (gCapacityKeyHal != nullptr && gCapacityKeyHal->ping().isOk()) return;
  gCapacityKeyHal = ICapacityKey::getService("default", false);
  ALOGD("capacitykey service reassociate");
}

static void native_init(JNIEnv*, jobject) {
  std::lock_guard<std::mutex> lock(gCapacityKeyLock);
  gCapacityKeyHal = ICapacityKey::getService("default", false);
}

// The HAL's answer is not reported: Java always sees -1.
static jint capacity_key_set_sensitivity(JNIEnv*, jobject, jint first, jint second) {
  std::lock_guard<std::mutex> lock(gCapacityKeyLock);
  capacitykey_associate();
  if (gCapacityKeyHal != nullptr) {
    gCapacityKeyHal->setSensitivity(first, second).isOk();
  }
  return -1;
}

static jint capacity_set_service_state(JNIEnv* env, jobject, jbyteArray state) {
  ScopedByteArrayRO bytes(env, state);
  if (bytes.get() == nullptr) return -22;  // NullPointerException pending
  hidl_vec<uint8_t> vec;
  vec.setToExternal(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(bytes.get())),
                    bytes.size());
  std::lock_guard<std::mutex> lock(gCapacityKeyLock);
  capacitykey_associate();
  if (gCapacityKeyHal == nullptr) return -1;
  Return<int32_t> answer = gCapacityKeyHal->setServiceState(vec);
  // A transport failure after a passed liveness check counts as unavailable.
  if (!answer.isOk()) return -1;
  return answer;
}

static const JNINativeMethod method_table[] = {
    {"nativeInitCapacityKey", "()V", reinterpret_cast<void*>(native_init)},
    {"nativeCapacityKeySetSensitivity", "(II)I",
     reinterpret_cast<void*>(capacity_key_set_sensitivity)},
    {"nativeSetServiceState", "([B)I", reinterpret_cast<void*>(capacity_set_service_state)},
};

int register_com_zelk_services_CapacityKeyService(JNIEnv* env) {
  return registerNativeMethods(env, "com/zelk/services/capacitykey/CapacityKeyService",
                               method_table, sizeof(method_table) / sizeof(method_table[0]));
}

}  // namespace android
