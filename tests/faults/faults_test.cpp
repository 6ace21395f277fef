// Injected faults through the natives in a real VM: a HAL that dies between
// its liveness check and the call, damaged update downloads, an update on one
// time-zone handle while another keeps answering, icon files whose size is
// not what fstat said, and device roots with missing files or directories in
// place of files. Every case must end with a defined answer and a log line,
// with no descriptor left open and no database lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "jvm_harness.h"
#include "platform/hal/ICapacityKey.h"
#include "platform/hal/IQelts.h"
#include "platform/host/host_control.h"
#include "tz_fixtures.h"

using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::zelk::hardware::capacity_key::V1_0::ICapacityKey;
using ::vendor::zelk::hardware::qelts::V1_0::IQelts;
using namespace zelk::test;
namespace host = zelk::host;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTouch = "com/zelk/services/touchscreen/TouchScreenService";
constexpr const char* kKey = "com/zelk/services/capacitykey/CapacityKeyService";
constexpr const char* kTz = "com/zelk/services/timezone/TZManagerService";
constexpr const char* kSar = "com/zelk/services/sarpower/ZelkSarPowerStateService";
constexpr const char* kIcon = "com/android/server/biometrics/sensors/fingerprint/hidl/IconPolicy";

// Descriptors open on files under `prefix`, replaced files included.
int descriptorsUnder(const std::string& prefix) { return descriptorsWithTargetPrefix(prefix); }

std::string rootOf(const DeviceRoot& device) {
  return fs::path(device.installedDir()).lexically_normal().parent_path().parent_path().string();
}

bool logged(const std::string& tag, const std::string& line) {
  for (const auto& m : host::logMessages(tag)) {
    if (m == line) return true;
  }
  return false;
}

// Every fault case runs through here: no descriptor may outlive it. Time-zone
// handles are never destroyed and each keeps its open database's descriptor,
// so those cases count the descriptors on their device root instead.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::resetServices();
    host::clearLog();
    fdsBefore_ = openDescriptors();
  }
  void TearDown() override {
    host::resetServices();
    if (countAll_) {
      EXPECT_EQ(openDescriptors(), fdsBefore_) << "a descriptor was left open";
    }
  }
  int fdsBefore_ = 0;
  bool countAll_ = true;
};

// ---- HALs that die after answering their liveness check ----------------------

// Answers the liveness check, then kills its own registration once when
// armed: the call that follows the check goes to a dead instance.
template <typename Base>
class DiesAfterPing : public Base {
 public:
  std::atomic<bool> armed{false};
  ::android::hardware::Return<void> ping() override {
    if (armed.exchange(false)) host::killService(Base::descriptor);
    return ::android::hardware::Void();
  }
};

class DyingQelts : public DiesAfterPing<IQelts> {
 public:
  Return<int32_t> gestureSwitch(int32_t) override { return 7; }
  Return<int32_t> gestureSwitchExport(int32_t) override { return 7; }
  Return<int32_t> sensorRxTx() override { return 7; }
  Return<int32_t> dclickEnable(int32_t) override { return 7; }
  Return<int32_t> edgeSuppressSwitch(int32_t) override { return 7; }
  Return<int32_t> gestureSignSwitch(int32_t) override { return 7; }
  Return<int32_t> gestureLetterSwitch(int32_t) override { return 7; }
  Return<int32_t> lcdStateSet(int32_t) override { return 7; }
  Return<int32_t> dclickSimulateSwitch(int32_t) override { return 7; }
  Return<int32_t> glovesModeSwitch(int32_t) override { return 7; }
  Return<int32_t> callingSwitch(int32_t) override { return 7; }
  Return<int32_t> dclickSwitch(int32_t) override { return 7; }
  Return<int32_t> swipeWakeupSwitch(int32_t) override { return 7; }
  Return<int32_t> getDriverIcName() override { return 7; }
  Return<int32_t> setAppName(const hidl_vec<uint8_t>&) override { return 7; }
  Return<int32_t> setFingerGestureSwitch(int32_t) override { return 7; }
};

class DyingCapacityKey : public DiesAfterPing<ICapacityKey> {
 public:
  Return<int32_t> setSensitivity(int32_t, int32_t) override { return 7; }
  Return<int32_t> setServiceState(const hidl_vec<uint8_t>&) override { return 7; }
};

TEST_F(FaultTest, HalDyingBetweenItsLivenessCheckAndTheCallGivesMinusOneAndTheNextCallReconnects) {
  auto qelts = std::make_shared<DyingQelts>();
  auto key = std::make_shared<DyingCapacityKey>();
  host::registerService<IQelts>(qelts);
  host::registerService<ICapacityKey>(key);
  LocalFrame frame;
  jbyteArray bytes = newBytes({1, 2});

  // The handles connect and pass their checks.
  ASSERT_EQ(call<jint>(kTouch, "nativeTouchScreenGlovesModeSwitch", "(I)I", 1), 7);
  ASSERT_EQ(call<jint>(kKey, "nativeSetServiceState", "([B)I", bytes), 7);

  const struct {
    const char* name;
    std::atomic<bool>* armed;
    const char* descriptor;
    const char* tag;
    const char* reassociate;
    std::function<jint()> make;
  } cases[] = {
      {"touchscreen", &qelts->armed, IQelts::descriptor, "_Z_touchscreenjni",
       "qelts service reassociate",
       [] { return call<jint>(kTouch, "nativeTouchScreenGlovesModeSwitch", "(I)I", 1); }},
      {"touchscreen app name", &qelts->armed, IQelts::descriptor, "_Z_touchscreenjni",
       "qelts service reassociate",
       [bytes] { return call<jint>(kTouch, "nativeSetAppName", "([B)I", bytes); }},
      {"capacity key", &key->armed, ICapacityKey::descriptor, "_Z_capacity_key_jni",
       "capacitykey service reassociate",
       [bytes] { return call<jint>(kKey, "nativeSetServiceState", "([B)I", bytes); }},
  };
  for (const auto& c : cases) {
    host::clearLog();
    c.armed->store(true);
    EXPECT_EQ(c.make(), -1) << c.name << ": the call after the passed check fails in transport";
    EXPECT_EQ(takeException(), "") << c.name;
    host::restartService(c.descriptor);
    EXPECT_EQ(c.make(), 7) << c.name << ": the next call finds the restarted service";
    EXPECT_TRUE(logged(c.tag, c.reassociate)) << c.name;
  }
}

// ---- Time-zone database updates --------------------------------------------

const std::vector<uint8_t>& parisDb() {
  static const auto db = zoneDatabase({{"Europe/Paris", 40, 0, 50, 10}});
  return db;
}
const std::vector<uint8_t>& updateDb() {
  static const auto db = zoneDatabase({{"Update/Zone", 40, 0, 50, 10}});
  return db;
}

std::string query(jlong handle, double lat, double lon) {
  LocalFrame frame;
  auto s =
      call<jstring>(kTz, "nativeLocationToTimeZone", "(JDD)Ljava/lang/String;", handle, lat, lon);
  return stringOf(s).value_or("<null>");
}

TEST_F(FaultTest, DamagedDownloadsAreRefusedAndTheInstalledDatabaseKeepsAnswering) {
  DeviceRoot device;
  writeBytes(device.installed(), parisDb());
  std::vector<uint8_t> truncated(updateDb().begin(), updateDb().begin() + updateDb().size() / 2);
  std::vector<uint8_t> altered = updateDb();
  altered[altered.size() / 2] ^= 0x01;
  std::vector<uint8_t> digestOnly(updateDb().end() - 20, updateDb().end());
  const struct {
    const char* name;
    std::vector<uint8_t> download;
  } cases[] = {
      {"truncated", truncated},
      {"one bit altered", altered},
      {"only the digest", digestOnly},
      {"empty", {}},
  };
  countAll_ = false;
  const jlong handle = call<jlong>(kTz, "initNativeTimeZoneDB", "()J");
  ASSERT_NE(handle, 0);
  for (const auto& c : cases) {
    host::clearLog();
    writeBytes(device.download(), c.download);
    EXPECT_EQ(call<jint>(kTz, "nativeUpdateTimeZoneDB", "(J)I", handle), -1) << c.name;
    EXPECT_TRUE(logged("_Z_TimeZoneDB", "the net timezone db is invalid! ignore it!")) << c.name;
    EXPECT_EQ(query(handle, 45, 5), "Europe/Paris") << c.name;
    EXPECT_EQ(readBytes(device.installed()), parisDb()) << c.name;
    EXPECT_EQ(descriptorsUnder(rootOf(device)), 1) << c.name << ": the open database only";
  }
}

TEST_F(FaultTest, UpdateThroughOneHandleWhileAnotherKeepsAnswering) {
  DeviceRoot device;
  writeBytes(device.installed(), parisDb());
  writeBytes(device.download(), updateDb());
  countAll_ = false;
  const jlong updating = call<jlong>(kTz, "initNativeTimeZoneDB", "()J");
  const jlong reading = call<jlong>(kTz, "initNativeTimeZoneDB", "()J");
  ASSERT_NE(updating, 0);
  ASSERT_NE(reading, 0);

  JavaVM* vm = nullptr;
  env()->GetJavaVM(&vm);
  jobject service = instanceOf(kTz);
  jmethodID queryId =
      env()->GetMethodID(findClass(kTz), "nativeLocationToTimeZone", "(JDD)Ljava/lang/String;");
  std::atomic<bool> stop{false}, started{false};
  std::atomic<int> answers{0}, wrong{0};
  std::thread reader([&] {
    JNIEnv* e = nullptr;
    if (vm->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr) != JNI_OK) return;
    while (!stop.load() || answers.load() < 50) {
      auto s = static_cast<jstring>(e->CallObjectMethod(service, queryId, reading, 45.0, 5.0));
      if (e->ExceptionCheck()) e->ExceptionClear();
      const char* chars = s ? e->GetStringUTFChars(s, nullptr) : nullptr;
      if (chars == nullptr || std::string(chars) != "Europe/Paris") wrong++;
      if (chars) e->ReleaseStringUTFChars(s, chars);
      if (s) e->DeleteLocalRef(s);
      answers++;
      started = true;
    }
    vm->DetachCurrentThread();
  });
  while (!started.load()) std::this_thread::yield();
  EXPECT_EQ(call<jint>(kTz, "nativeUpdateTimeZoneDB", "(J)I", updating), 0);
  EXPECT_EQ(query(updating, 45, 5), "Update/Zone");
  stop = true;
  reader.join();

  EXPECT_EQ(wrong.load(), 0) << "the other handle answers from the database it opened";
  EXPECT_GE(answers.load(), 50);
  EXPECT_EQ(query(reading, 45, 5), "Europe/Paris");
  EXPECT_EQ(readBytes(device.installed()), updateDb());
  EXPECT_EQ(descriptorsUnder(rootOf(device)), 2) << "one open database per handle";
}

// ---- Icon files whose size is not what fstat said ----------------------------

TEST_F(FaultTest, IconFileLongerThanItsStatusSaysIsBroken) {
  // A FIFO with bytes waiting in it reports size 0; it is refused as a file
  // that is not regular. /proc files report size 0 and then deliver bytes.
  const std::string fifo = ::testing::TempDir() + "/icon_fifo_" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Both ends in one descriptor: the open does not wait for a partner.
  const int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const char bytes[] = "\x13\x14\x05\x01\x01\x00\x01\x00\x42";
  ASSERT_EQ(write(fd, bytes, sizeof(bytes) - 1), static_cast<ssize_t>(sizeof(bytes) - 1));
  for (const std::string& path : {fifo, std::string("/proc/self/status")}) {
    host::clearLog();
    LocalFrame frame;
    auto result =
        call<jbyteArray>(kIcon, "nDecodeFile", "(Ljava/lang/String;)[B", newString(path.c_str()));
    EXPECT_EQ(result, nullptr) << path;
    EXPECT_TRUE(logged("_Z_NativeIconPolicy", "data broken")) << path;
  }
  close(fd);
  unlink(fifo.c_str());
}

TEST_F(FaultTest, IconFileShorterThanItsStatusSaysIsBroken) {
  // sysfs attributes report a page and hold a few bytes.
  const char* path = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st;
  if (stat(path, &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no sysfs attribute to read";
  LocalFrame frame;
  auto result = call<jbyteArray>(kIcon, "nDecodeFile", "(Ljava/lang/String;)[B", newString(path));
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(logged("_Z_NativeIconPolicy", "data broken"));
}

// ---- Device roots with missing files or directories in their place ----------

TEST_F(FaultTest, ZoneDatabaseFilesMissingOrDirectoriesGiveTheNotOpenAnswer) {
  const std::string notOpen = "error:The timezone db file is not open,may timezone db is invalid!";
  const struct {
    const char* name;
    bool installedIsDirectory, backupIsDirectory;
  } cases[] = {
      {"both missing", false, false},
      {"installed a directory, backup missing", true, false},
      {"both directories", true, true},
  };
  countAll_ = false;
  for (const auto& c : cases) {
    DeviceRoot device;
    if (c.installedIsDirectory) fs::create_directories(device.installed());
    if (c.backupIsDirectory) fs::create_directories(device.backup());
    host::clearLog();
    const jlong handle = call<jlong>(kTz, "initNativeTimeZoneDB", "()J");
    ASSERT_NE(handle, 0) << c.name;
    EXPECT_TRUE(logged("_Z_TimeZoneDB", "timezone db is invalid!")) << c.name;
    EXPECT_EQ(query(handle, 45, 5), notOpen) << c.name;
    // An update whose download is missing, or a directory, changes nothing.
    EXPECT_EQ(call<jint>(kTz, "nativeUpdateTimeZoneDB", "(J)I", handle), -1) << c.name;
    fs::create_directories(device.download());
    EXPECT_EQ(call<jint>(kTz, "nativeUpdateTimeZoneDB", "(J)I", handle), -1) << c.name;
    EXPECT_TRUE(logged("_Z_TimeZoneDB", "the net timezone db is invalid! ignore it!")) << c.name;
    EXPECT_EQ(query(handle, 45, 5), notOpen) << c.name;
    EXPECT_EQ(descriptorsUnder(rootOf(device)), 0) << c.name;
  }
}

TEST_F(FaultTest, ValidDownloadOverADirectoryInPlaceOfTheInstalledFileFallsBackToTheBackup) {
  DeviceRoot device;
  writeBytes(device.backup(), parisDb());
  writeBytes(device.download(), updateDb());
  fs::create_directories(device.installed());
  countAll_ = false;
  const jlong handle = call<jlong>(kTz, "initNativeTimeZoneDB", "()J");
  EXPECT_EQ(query(handle, 45, 5), "Europe/Paris");
  host::clearLog();
  const jint result = call<jint>(kTz, "nativeUpdateTimeZoneDB", "(J)I", handle);
  // Either the install replaced the directory or the backup answers; never
  // no database at all.
  EXPECT_EQ(result, 0);
  const std::string answer = query(handle, 45, 5);
  EXPECT_TRUE(answer == "Update/Zone" || answer == "Europe/Paris") << answer;
  EXPECT_FALSE(host::logMessages("_Z_TimeZoneDB").empty());
  EXPECT_EQ(readBytes(device.backup()), parisDb()) << "the backup is never written";
  EXPECT_EQ(descriptorsUnder(rootOf(device)), 1) << "the open database only";
}

TEST_F(FaultTest, SarSysfsFilesMissingOrDirectoriesGiveMinusOneWithALogLine) {
  const std::string dir = "/sys/class/sarpower/sar-power";
  for (bool asDirectories : {false, true}) {
    char pattern[] = "/tmp/zelk_sar_root.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    fs::create_directories(root + dir);
    if (asDirectories) {
      fs::create_directories(root + dir + "/enable");
      fs::create_directories(root + dir + "/state");
    }
    setenv("ZELK_DEVICE_ROOT", root.c_str(), 1);
    host::clearLog();
    EXPECT_EQ(call<jint>(kSar, "nativeHandleSarPowerEnable", "(I)I", 1), -1) << asDirectories;
    EXPECT_EQ(call<jint>(kSar, "nativeInitSarPowerState", "()I"), -1) << asDirectories;
    const auto lines = host::logMessages("_Z_SAR_POWER-JNI");
    EXPECT_EQ(lines.size(), 2u) << asDirectories;
    for (const auto& line : lines) EXPECT_NE(line.find(root + dir), std::string::npos) << line;
    unsetenv("ZELK_DEVICE_ROOT");
    fs::remove_all(root);
  }
}

}  // namespace
