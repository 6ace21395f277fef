// Many threads through one halCall instantiation while its service is killed
// and restarted: every call returns a Return that was looked at, successes
// reach the service, and once the service stays up the next call succeeds.
// Runs without the VM, so it also runs under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fake_vibrators.h"
#include "platform/host/host_control.h"
#include "vibrator/VibratorExtHalCall.h"

using ::android::halCall;
using namespace zelk::test;
namespace host = zelk::host;

namespace {

TEST(HalCallConcurrency, OneInstantiationServesManyThreadsWhileItsServiceRestarts) {
  host::resetServices();
  host::clearLog();
  auto hal = std::make_shared<FakeVibExt>();
  host::registerService<IVibrator_Ext>(hal);
  // The first call finds the service; a first call that found none would
  // latch the instantiation as unavailable for the process.
  ASSERT_TRUE(halCall(&IVibrator_Ext::off).isOk());

  constexpr int kThreads = 8;
  constexpr int kCallsEach = 300;
  std::atomic<bool> done{false};
  std::atomic<int> returned{0}, ok{0};
  std::thread restarter([&] {
    while (!done.load()) {
      host::killService(IVibrator_Ext::descriptor);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      host::restartService(IVibrator_Ext::descriptor);
      std::this_thread::sleep_for(std::chrono::microseconds(400));
    }
  });
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kCallsEach; ++i) {
        Return<ExtStatus> r = halCall(&IVibrator_Ext::off);
        returned++;
        if (r.isOk()) ok++;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  done = true;
  restarter.join();

  EXPECT_EQ(returned.load(), kThreads * kCallsEach);
  EXPECT_GT(ok.load(), 0);
  EXPECT_GE(hal->calls.load(), ok.load());

  // Left up, the service is found again by the next call at the latest.
  Return<ExtStatus> after = halCall(&IVibrator_Ext::off);
  EXPECT_TRUE(after.isOk());
  host::resetServices();
}

}  // namespace
