// halCall called directly, without a Java VM (so it also runs under the thread
// sanitizer), against a fake extended vibrator HAL in the host registry.
//
// halCall's handle and availability flag belong to one instantiation and live
// as long as the process. So that every test starts from untouched handles,
// whatever the order or filter, each test uses instantiations no other test in
// this binary uses: perform-style calls pass a callback lambda written in the
// test itself (every lambda has a type of its own), and each of the other
// operation/argument-type combinations appears in one test only. Running the
// binary with --gtest_repeat therefore does not give the same results.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_vibrators.h"
#include "platform/host/host_control.h"
#include "vibrator/VibratorExtHalCall.h"

using ::android::halCall;
using ::android::hardware::Status;
using namespace zelk::test;
namespace host = zelk::host;

namespace {

const char* const kDescriptor = IVibrator_Ext::descriptor;
const std::string kRetry = "Failed to issue command to vibrator HAL. Retrying.";
const std::string kMissing = "Failed to get hidl service";

class HalCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::resetServices();
    host::clearLog();
  }
  void TearDown() override { host::resetServices(); }

  std::shared_ptr<FakeVibExt> startHal() {
    auto hal = std::make_shared<FakeVibExt>();
    host::registerService<IVibrator_Ext>(hal);
    return hal;
  }
  int lookups() { return host::lookupCount(kDescriptor); }
  std::vector<std::string> logged() { return host::logMessages("VibratorService_Ext"); }
};

// A perform call through the instantiation that belongs to `Callback`.
template <typename Callback>
Return<void> perform(int32_t effect, Callback& callback) {
  int32_t strength = 7;
  return halCall(&IVibrator_Ext::perform, effect, strength, callback);
}

int32_t exceptionOf(const ::android::hardware::details::return_status& r) {
  r.isOk();
  return r.status().exceptionCode();
}

TEST_F(HalCallTest, AbsenceAtFirstUseIsLatchedWhileALaterFirstUseWorks) {
  auto early = [](ExtStatus, uint32_t) {};
  EXPECT_EQ(exceptionOf(perform(1, early)), Status::EX_NULL_POINTER);
  EXPECT_EQ(lookups(), 1);

  auto hal = startHal();
  hal->effectLength = 33;
  EXPECT_EQ(exceptionOf(perform(2, early)), Status::EX_NULL_POINTER);
  EXPECT_EQ(exceptionOf(perform(3, early)), Status::EX_NULL_POINTER);
  EXPECT_EQ(lookups(), 1) << "a latched absence never reconnects";
  EXPECT_TRUE(hal->record.calls().empty());
  EXPECT_EQ(logged(), std::vector<std::string>(3, kMissing));

  uint32_t length = 0;
  auto late = [&length](ExtStatus, uint32_t l) { length = l; };
  Return<void> ok = perform(4, late);
  EXPECT_TRUE(ok.isOk());
  EXPECT_EQ(length, 33u);
  EXPECT_EQ(hal->record.calls(), std::vector<std::string>{"perform(4,7)"});
  EXPECT_EQ(lookups(), 2);
}

TEST_F(HalCallTest, ServiceRestartedBetweenCallsCostsOneRetryAndTheCallSucceeds) {
  auto hal = startHal();
  hal->effectLength = 12;
  uint32_t length = 0;
  auto onResult = [&length](ExtStatus, uint32_t l) { length = l; };
  ASSERT_TRUE(perform(1, onResult).isOk());

  host::killService(kDescriptor);
  host::restartService(kDescriptor);
  host::clearLog();
  length = 0;
  Return<void> r = perform(2, onResult);
  EXPECT_TRUE(r.isOk());
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(logged(), std::vector<std::string>{kRetry});
  EXPECT_EQ(lookups(), 2);  // first use + one reconnect
  EXPECT_EQ(hal->record.calls(), (std::vector<std::string>{"perform(1,7)", "perform(2,7)"}));
}

TEST_F(HalCallTest, ServiceGoneForGoodRetriesAndReconnectsTwicePerCallUntilItReturns) {
  auto hal = startHal();
  auto onResult = [](ExtStatus, uint32_t) {};
  ASSERT_TRUE(perform(1, onResult).isOk());
  host::unregisterService(kDescriptor);

  // Attempt 1 reaches the dead proxy, attempt 2 finds an empty handle.
  for (int call = 0; call < 2; ++call) {
    host::clearLog();
    int before = lookups();
    EXPECT_EQ(exceptionOf(perform(2, onResult)), Status::EX_NULL_POINTER) << call;
    EXPECT_EQ(logged(), std::vector<std::string>(2, kRetry)) << call;
    EXPECT_EQ(lookups() - before, 2) << call;
  }
  EXPECT_EQ(hal->record.calls(), std::vector<std::string>{"perform(1,7)"});

  // Back again: the reconnect after the first (empty-handle) attempt finds it
  // and the second attempt of the same call goes through.
  auto back = startHal();
  host::clearLog();
  EXPECT_TRUE(perform(3, onResult).isOk());
  EXPECT_EQ(logged(), std::vector<std::string>{kRetry});
  EXPECT_EQ(back->record.calls(), std::vector<std::string>{"perform(3,7)"});
}

TEST_F(HalCallTest, TransportFailuresGetTwoAttemptsAndTheSecondResultComesBack) {
  auto hal = startHal();
  hal->failTransport = true;
  auto onResult = [](ExtStatus, uint32_t) {};
  EXPECT_EQ(exceptionOf(perform(1, onResult)), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(hal->record.calls(), (std::vector<std::string>{"perform(1,7)", "perform(1,7)"}));
  EXPECT_EQ(logged(), std::vector<std::string>(2, kRetry));
  EXPECT_EQ(lookups(), 3);

  hal->failTransport = false;
  host::clearLog();
  EXPECT_TRUE(perform(2, onResult).isOk());
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(lookups(), 3);
}

TEST_F(HalCallTest, ServiceAnswersComeBackAsTheyAreWithoutRetry) {
  auto hal = startHal();
  hal->status = ExtStatus::UNKNOWN_ERROR;
  hal->answer = false;

  Return<ExtStatus> status = halCall(&IVibrator_Ext::off);
  ASSERT_TRUE(status.isOk());
  EXPECT_EQ(static_cast<ExtStatus>(status), ExtStatus::UNKNOWN_ERROR);
  Return<bool> answer = halCall(&IVibrator_Ext::supportsAmplitudeControl);
  ASSERT_TRUE(answer.isOk());
  EXPECT_FALSE(static_cast<bool>(answer));

  hal->effectStatus = ExtStatus::BAD_VALUE;
  ExtStatus seen = ExtStatus::OK;
  auto onResult = [&seen](ExtStatus s, uint32_t) { seen = s; };
  EXPECT_TRUE(perform(1, onResult).isOk());
  EXPECT_EQ(seen, ExtStatus::BAD_VALUE);

  EXPECT_EQ(hal->calls.load(), 3);
  EXPECT_TRUE(logged().empty());
}

TEST_F(HalCallTest, ArgumentsAreNarrowedToTheOperationsParameterTypes) {
  auto hal = startHal();
  int64_t timeoutMs = (int64_t{1} << 32) + 100;
  uint32_t amplitude = 300;
  uint32_t gear = 256;
  uint32_t enabled = 2;
  EXPECT_TRUE(halCall(&IVibrator_Ext::on, timeoutMs).isOk());
  EXPECT_TRUE(halCall(&IVibrator_Ext::setAmplitude, amplitude).isOk());
  EXPECT_TRUE(halCall(&IVibrator_Ext::setTriggerIntensity, gear).isOk());
  EXPECT_TRUE(halCall(&IVibrator_Ext::setExternalControl, enabled).isOk());
  EXPECT_EQ(hal->record.calls(),
            (std::vector<std::string>{"on(100)", "setAmplitude(44)", "setTriggerIntensity(0)",
                                      "setExternalControl(true)"}));
}

TEST_F(HalCallTest, ConcurrentFirstCallersShareOneLookup) {
  auto hal = startHal();
  auto onResult = [](ExtStatus, uint32_t) {};
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      if (perform(t, onResult).isOk()) ok++;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(lookups(), 1);
  EXPECT_EQ(hal->calls.load(), kThreads);
}

// Callers race the reconnects of one instantiation while the service keeps
// restarting: every call must come back (failed or not) with its own result.
TEST_F(HalCallTest, ManyThreadsOnOneInstantiationWhileTheServiceRestarts) {
  auto hal = startHal();
  hal->lengthIsEffect = true;
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 300;
  std::atomic<int> answered{0};
  std::atomic<int> succeeded{0};
  std::atomic<int> wrongLength{0};
  std::atomic<int> callersLeft{kThreads};

  // Every call below goes through this one instantiation.
  auto callOnce = [](int32_t effect, uint32_t& length) {
    auto onResult = [&length](ExtStatus, uint32_t l) { length = l; };
    return perform(effect, onResult);
  };
  auto caller = [&](int t) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      int32_t effect = t * 10000 + i + 1;
      uint32_t length = 0;
      Return<void> r = callOnce(effect, length);
      if (r.isOk()) {
        succeeded++;
        if (length != static_cast<uint32_t>(effect)) wrongLength++;
      }
      answered++;
    }
  };
  // First use while the service is up: a first lookup that fell between a
  // kill and its restart would latch the absence for good.
  {
    uint32_t length = 0;
    ASSERT_TRUE(callOnce(1, length).isOk());
  }
  // Restarts until the last caller is done, so every call overlaps restarts.
  std::thread restarter([&callersLeft] {
    while (callersLeft.load() > 0) {
      host::killService(kDescriptor);
      std::this_thread::yield();
      host::restartService(kDescriptor);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      caller(t);
      callersLeft--;
    });
  }
  for (std::thread& thread : threads) thread.join();
  restarter.join();
  EXPECT_EQ(answered.load(), kThreads * kCallsPerThread);
  EXPECT_EQ(wrongLength.load(), 0);

  // The service is up again: whatever handle is left, the first call
  // reconnects within its own two attempts and the rest need no retry.
  host::clearLog();
  succeeded = 0;
  caller(kThreads);
  EXPECT_EQ(succeeded.load(), kCallsPerThread);
  EXPECT_LE(logged().size(), 1u) << "only the first call may need its one retry";
}

}  // namespace
