// Capacitive key natives through the Java class, against a fake HAL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jvm_harness.h"
#include "platform/hal/ICapacityKey.h"
#include "platform/host/host_control.h"

using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::vendor::zelk::hardware::capacity_key::V1_0::ICapacityKey;
using namespace zelk::test;
namespace host = zelk::host;

namespace {

constexpr const char* kClass = "com/zelk/services/capacitykey/CapacityKeyService";
constexpr const char* kTag = "_Z_capacity_key_jni";

class FakeCapacityKey : public ICapacityKey {
 public:
  std::vector<std::pair<int32_t, int32_t>> sensitivities;
  std::vector<uint8_t> state;
  int stateCalls = 0;
  bool failCalls = false;

  Return<int32_t> setSensitivity(int32_t first, int32_t second) override {
    sensitivities.emplace_back(first, second);
    return 0;
  }
  Return<int32_t> setServiceState(const hidl_vec<uint8_t>& s) override {
    // Counting and recording come before the failure check, so a test can tell a call that reached
    // the HAL and failed from one that was never made.
    ++stateCalls;
    state.assign(s.begin(), s.end());
    if (failCalls) return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED);
    return 40 + static_cast<int32_t>(s.size());
  }
};

class CapacityKeyTest : public ::testing::Test {
 protected:
  // The tests compare absolute lookup counts and whole logs, so services and log are reset before
  // each one.
  void SetUp() override {
    host::resetServices();
    host::clearLog();
  }
  void TearDown() override { host::resetServices(); }

  std::shared_ptr<FakeCapacityKey> startHal() {
    auto hal = std::make_shared<FakeCapacityKey>();
    host::registerService<ICapacityKey>(hal);
    return hal;
  }
  int lookups() { return host::lookupCount(ICapacityKey::descriptor); }
  jint setState(jbyteArray a) { return call<jint>(kClass, "nativeSetServiceState", "([B)I", a); }
};

TEST_F(CapacityKeyTest, SensitivityReachesTheHalInJavaOrderAndAlwaysAnswersMinusOne) {
  auto hal = startHal();
  EXPECT_EQ(call<jint>(kClass, "nativeCapacityKeySetSensitivity", "(II)I", 3, 5), -1);
  ASSERT_EQ(hal->sensitivities.size(), 1u);
  // Two different values are used so that swapped arguments would show.
  EXPECT_EQ(hal->sensitivities[0], std::make_pair(3, 5));
  EXPECT_EQ(takeException(), "");
}

TEST_F(CapacityKeyTest, WithoutHalBothCallsLookUpLogAndAnswerMinusOne) {
  LocalFrame frame;
  EXPECT_EQ(call<jint>(kClass, "nativeCapacityKeySetSensitivity", "(II)I", 1, 2), -1);
  EXPECT_EQ(setState(newBytes({1, 2, 3})), -1);
  // Two calls cost two lookups: a failed lookup is not remembered, and each call tries again.
  EXPECT_EQ(lookups(), 2);
  std::vector<std::string> expected(2, "capacitykey service reassociate");
  EXPECT_EQ(host::logMessages(kTag), expected);
}

// The native's -22 is discarded by the VM, which delivers the exception.
TEST_F(CapacityKeyTest, NullStateThrowsNullPointerExceptionWithoutLookup) {
  setState(nullptr);
  EXPECT_EQ(takeException(), "java.lang.NullPointerException");
  EXPECT_EQ(lookups(), 0);
  EXPECT_TRUE(host::logMessages(kTag).empty());
}

TEST_F(CapacityKeyTest, StateBytesReachTheHalWholeAndItsAnswerComesBack) {
  auto hal = startHal();
  // An empty array, unlike null, is a valid state: it reaches the HAL and answers 40. The longest,
  // 1025 bytes, answers 1065.
  for (size_t size : {0u, 1024u, 1025u}) {
    LocalFrame frame;
    std::vector<uint8_t> bytes(size);
    // Values run from 255 down to 5 and start over at index 251, so a block repeated or shifted by
    // a power of two would not match. Those above 127 are negative as Java bytes.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(255 - i % 251);
    EXPECT_EQ(setState(newBytes(bytes)), 40 + static_cast<jint>(size));
    EXPECT_EQ(hal->state, bytes);
  }
}

TEST_F(CapacityKeyTest, InitConnectsAndADeadHalIsReplacedOnTheNextCall) {
  auto hal = startHal();
  call<void>(kClass, "nativeInitCapacityKey", "()V");
  LocalFrame frame;
  EXPECT_EQ(setState(newBytes({9})), 41);
  // The lookup made by init also serves the state call.
  EXPECT_EQ(lookups(), 1);
  EXPECT_TRUE(host::logMessages(kTag).empty());

  // The service is back up before the next call, so only the handle obtained earlier is dead. That
  // call costs a second lookup and one log line, yet still delivers its two bytes and answers 42.
  host::killService(ICapacityKey::descriptor);
  host::restartService(ICapacityKey::descriptor);
  EXPECT_EQ(setState(newBytes({9, 9})), 42);
  EXPECT_EQ(lookups(), 2);
  EXPECT_EQ(host::logMessages(kTag).size(), 1u);
}

TEST_F(CapacityKeyTest, TransportFailureAfterAPassedPingAnswersMinusOne) {
  auto hal = startHal();
  hal->failCalls = true;
  LocalFrame frame;
  EXPECT_EQ(setState(newBytes({1})), -1);
  // Exactly one call arrived, so the -1 stems from the failed transaction, which is not retried.
  EXPECT_EQ(hal->stateCalls, 1);
}

}  // namespace
