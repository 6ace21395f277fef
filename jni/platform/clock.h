// Platform clock.
#pragma once

#ifdef __ANDROID__
#include <utils/SystemClock.h>
#else
#include <cstdint>

namespace android {
// Milliseconds since boot, monotonic.
int64_t elapsedRealtime();
}  // namespace android
#endif
