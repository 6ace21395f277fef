// Host proxies of the four vendor HAL interfaces.
#include "platform/hal/ICapacityKey.h"
#include "platform/hal/IQelts.h"
#include "platform/hal/IVib_Pro.h"
#include "platform/hal/IVibrator_Ext.h"
#include "platform/host/service_registry.h"

using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::zelk::host::detail::HostProxy;

namespace vendor::zelk::hardware::qelts::V1_0 {
namespace {
// Stands between a caller's sp<IQelts> and the registered implementation. Each pure virtual of the
// interface needs a forward here: one left out leaves the class abstract, and it can no longer be
// created.
class QeltsProxy : public HostProxy<IQelts> {
 public:
  using HostProxy::HostProxy;
  // The arguments are the result type, the method name, the parameter list and the list passed on.
  // The inner parentheses keep commas in a list from splitting it into further macro arguments.
  ZELK_PROXY_FORWARD(int32_t, gestureSwitch, (int32_t v), (v))
  ZELK_PROXY_FORWARD(int32_t, gestureSwitchExport, (int32_t v), (v))
  ZELK_PROXY_FORWARD(int32_t, sensorRxTx, (), ())
  ZELK_PROXY_FORWARD(int32_t, dclickEnable, (int32_t v), (v))
  ZELK_PROXY_FORWARD(int32_t, edgeSuppressSwitch, (int32_t v), (v))
  ZELK_PROXY_FORWARD(int32_t, gestureSignSwitch, (int32_t v), (v))
  ZELK_PROXY_FORWARD(int32_t, gestureLetterSwitch, (int32_t v), (v))
  ZELK_PROXY_FORWARD(int32_t, lcdStateSet, (int32_t v), (v))
  ZELK_PROXY_FORWARD(int32_t, dclickSimulateSwitch, (int32_t v), (v))
  ZELK_PROXY_FORWARD(int32_t, glovesModeSwitch, (int32_t v), (v))
  ZELK_PROXY_FORWARD(int32_t, callingSwitch, (int32_t v), (v))
  ZELK_PROXY_FORWARD(int32_t, dclickSwitch, (int32_t v), (v))
  ZELK_PROXY_FORWARD(int32_t, swipeWakeupSwitch, (int32_t v), (v))
  ZELK_PROXY_FORWARD(int32_t, getDriverIcName, (), ())
  ZELK_PROXY_FORWARD(int32_t, setAppName, (const hidl_vec<uint8_t>& name), (name))
  ZELK_PROXY_FORWARD(int32_t, setFingerGestureSwitch, (int32_t v), (v))
};
}  // namespace
// Stands outside the unnamed namespace because getService and tryGetService are static members of
// IQelts, and a member can be defined only in a namespace that encloses its class.
ZELK_PROXY_LOOKUPS(IQelts, QeltsProxy)
}  // namespace vendor::zelk::hardware::qelts::V1_0

namespace vendor::zelk::hardware::capacity_key::V1_0 {
namespace {
class CapacityKeyProxy : public HostProxy<ICapacityKey> {
 public:
  using HostProxy::HostProxy;
  // The parameter names are local to the forward, but their order must be the same in both lists:
  // (b, a) would compile just as well and swap the two int32_t values.
  ZELK_PROXY_FORWARD(int32_t, setSensitivity, (int32_t a, int32_t b), (a, b))
  ZELK_PROXY_FORWARD(int32_t, setServiceState, (const hidl_vec<uint8_t>& s), (s))
};
}  // namespace
ZELK_PROXY_LOOKUPS(ICapacityKey, CapacityKeyProxy)
}  // namespace vendor::zelk::hardware::capacity_key::V1_0

namespace vendor::zelk::hardware::vibrator_pro::V1_0 {
namespace {
class VibProProxy : public HostProxy<IVib_Pro> {
 public:
  using HostProxy::HostProxy;
  // The callbacks further down are taken by value and moved into the forwarded call, so an
  // argument list holding one can be used only once per call.
  ZELK_PROXY_FORWARD(bool, supportsAmplitudeControl, (), ())
  ZELK_PROXY_FORWARD(Status, setAmplitude, (int32_t a), (a))
  ZELK_PROXY_FORWARD(Status, setMountingAmplitude, (int32_t a), (a))
  ZELK_PROXY_FORWARD(void, vibrate, (int32_t e, uint32_t t, int32_t s, vibrate_cb cb),
                     (e, t, s, std::move(cb)))
  ZELK_PROXY_FORWARD(void, gameVibrate, (int32_t e, gameVibrate_cb cb), (e, std::move(cb)))
  ZELK_PROXY_FORWARD(Status, cancel, (), ())
  ZELK_PROXY_FORWARD(bool, supportsExternalControl, (), ())
  ZELK_PROXY_FORWARD(Status, setExternalControl, (bool on), (on))
  ZELK_PROXY_FORWARD(int32_t, getWavEffectSizeBytes, (const hidl_string& n), (n))
  ZELK_PROXY_FORWARD(Status, setTriggerIntensity, (int32_t g), (g))
  ZELK_PROXY_FORWARD(bool, isEffectNoSupported, (int32_t e), (e))
};
}  // namespace
ZELK_PROXY_LOOKUPS(IVib_Pro, VibProProxy)
}  // namespace vendor::zelk::hardware::vibrator_pro::V1_0

namespace vendor::zelk::hardware::vibrator_ext::V1_0 {
namespace {
// Here Status is the extended HAL's own enum, declared in this namespace, although the forwards
// read much like those of the pro HAL, where it is the platform vibrator's.
class VibExtProxy : public HostProxy<IVibrator_Ext> {
 public:
  using HostProxy::HostProxy;
  // Parameter types have to match the interface exactly: with int32_t instead of uint8_t,
  // setAmplitude would not override the pure virtual.
  ZELK_PROXY_FORWARD(Status, on, (uint32_t t), (t))
  ZELK_PROXY_FORWARD(Status, off, (), ())
  ZELK_PROXY_FORWARD(bool, supportsAmplitudeControl, (), ())
  ZELK_PROXY_FORWARD(Status, setAmplitude, (uint8_t a), (a))
  ZELK_PROXY_FORWARD(void, perform, (int32_t e, int32_t s, perform_cb cb), (e, s, std::move(cb)))
  ZELK_PROXY_FORWARD(bool, supportsExternalControl, (), ())
  ZELK_PROXY_FORWARD(Status, setExternalControl, (bool on), (on))
  ZELK_PROXY_FORWARD(Status, setTriggerIntensity, (uint8_t g), (g))
};
}  // namespace
ZELK_PROXY_LOOKUPS(IVibrator_Ext, VibExtProxy)
}  // namespace vendor::zelk::hardware::vibrator_ext::V1_0
