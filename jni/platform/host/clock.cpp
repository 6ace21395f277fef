/*
 * Gives milliseconds since boot from CLOCK_BOOTTIME, which also counts suspended time, unless a
 * fixed value has been set.
 */
#include "platform/clock.h"

#include <time.h>

#include <atomic>

#include "platform/host/host_control.h"

namespace {
std::atomic<bool> gFixed{false};
std::atomic<int64_t> gFixedMs{0};
}  // namespace

namespace android::host_clock {

int64_t elapsedRealtime() {
  if (gFixed) return gFixedMs;
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace android::host_clock

namespace zelk::host {

void setElapsedRealtime(std::optional<int64_t> ms) {
  // The value is stored before the flag, so a reader that sees the flag turn on gets the new time.
  gFixedMs = ms.value_or(0);
  gFixed = ms.has_value();
}

}  // namespace zelk::host
