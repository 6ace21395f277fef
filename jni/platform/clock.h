// Platform clock.
#pragma once

#ifdef __ANDROID__
#include <utils/SystemClock.h>
#else
#include <cstdint>

namespace android {
// The host's clock, which tests can fix (zelk::host::setElapsedRealtime).
// libutils, which the host build also loads, has its own
// android::elapsedRealtime; this one lives in an inline namespace so the two
// never bind in place of each other.
inline namespace host_clock {
// Milliseconds since boot, monotonic.
int64_t elapsedRealtime();
}  // namespace host_clock
}  // namespace android
#endif
