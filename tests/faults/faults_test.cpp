// Injected faults through the natives in a real VM: a HAL that dies between
// its liveness check and the call, damaged update downloads, an update on one
// time-zone handle while another keeps answering, icon files whose size is
// not what fstat said, and device roots with missing files or directories in
// place of files. Every case must end with a defined answer and a log line,
// with no descriptor left open and no database lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "jvm_harness.h"
#include "platform/hal/ICapacityKey.h"
#include "platform/hal/IQelts.h"
#include "platform/host/host_control.h"
#include "timezone/TimeZoneDB.h"
#include "tz_fixtures.h"
#include "tz_index_build.h"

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

std::string query(jlong handle, double lat, double lon) {
  LocalFrame frame;
  auto s =
      call<jstring>(kTz, "nativeLocationToTimeZone", "(JDD)Ljava/lang/String;", handle, lat, lon);
  return stringOf(s).value_or("<null>");
}

// The lookups build a missing index a slice each (holding its lock file and
// its temporary meanwhile): queries until that build has ended.
std::string queryUntilIndexed(jlong handle, double lat, double lon, const DeviceRoot& device) {
  return lookUpUntilIndexed([&] { return query(handle, lat, lon); }, device.installedDir());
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
    EXPECT_EQ(queryUntilIndexed(handle, 45, 5, device), "Europe/Paris") << c.name;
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
  // Each handle's lookups build its database's index a slice each, holding
  // the index's lock file and temporary meanwhile: once both have built,
  // one open database per handle is all that is open.
  for (int i = 0; i < kMostBuildLookups && descriptorsUnder(rootOf(device)) != 2; ++i) {
    EXPECT_EQ(query(updating, 45, 5), "Update/Zone");
    EXPECT_EQ(query(reading, 45, 5), "Europe/Paris");
  }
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
  const std::string answer = queryUntilIndexed(handle, 45, 5, device);
  EXPECT_TRUE(answer == "Update/Zone" || answer == "Europe/Paris") << answer;
  EXPECT_FALSE(host::logMessages("_Z_TimeZoneDB").empty());
  EXPECT_EQ(readBytes(device.backup()), parisDb()) << "the backup is never written";
  EXPECT_EQ(descriptorsUnder(rootOf(device)), 1) << "the open database only";
}

// ---- Files that are not regular, cut short, or changed under the manager ----

// Opens the other end of each FIFO once the grace time has passed, again and
// again, so that a call stuck in an open on one comes back; fired() tells
// whether it had to.
class FifoWatchdog {
 public:
  FifoWatchdog(std::vector<std::string> fifos, std::chrono::milliseconds grace)
      : fifos_(std::move(fifos)), thread_([this, grace] { run(grace); }) {}
  ~FifoWatchdog() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (int fd : held_) close(fd);
  }
  bool fired() const { return fired_.load(); }

 private:
  void run(std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> lock(lock_);
    if (wake_.wait_for(lock, grace, [this] { return stop_; })) return;
    fired_ = true;
    while (!stop_) {
      for (const auto& fifo : fifos_) {
        // A reader stuck in open is let go by a writer, and a writer by a
        // reader; the reader is kept so that a writer's bytes have a place.
        int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) close(w);
        int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (r >= 0) held_.push_back(r);
      }
      wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
    }
  }
  std::vector<std::string> fifos_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> fired_{false};
  std::vector<int> held_;
  std::thread thread_;
};

TEST_F(FaultTest, FifosAtTheDatabasePathsAreRefusedWithoutWaiting) {
  const std::string notOpen = "error:The timezone db file is not open,may timezone db is invalid!";
  enum Role { kInstalled, kBackup, kDownload };
  const struct {
    const char* name;
    std::vector<Role> fifos;
    bool validBackup;
    bool update;  // with a valid download unless the download is a FIFO
    jint updated;
    const char* answer;
    std::vector<const char*> lines;
  } cases[] = {
      {"installed at start",
       {kInstalled},
       true,
       false,
       0,
       "Europe/Paris",
       {"open file failed!", "use timezone db file:%B"}},
      {"backup at start", {kBackup}, false, false, 0, nullptr, {"timezone db is invalid!"}},
      {"download",
       {kDownload},
       true,
       true,
       -1,
       "Europe/Paris",
       {"the net timezone db is invalid! ignore it!"}},
      {"installed at update",
       {kInstalled},
       true,
       true,
       0,
       "Europe/Paris",
       {"open file %I failed not a regular file",
        "the net timezone db file update failed! will use the backup db!"}},
      {"installed and backup at update",
       {kInstalled, kBackup},
       false,
       true,
       -1,
       nullptr,
       {"open file %I failed not a regular file", "open backup timezone db failed!"}},
  };
  countAll_ = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRoot device;
    auto pathOf = [&device](Role r) {
      return r == kInstalled ? device.installed()
             : r == kBackup  ? device.backup()
                             : device.download();
    };
    if (c.validBackup) writeBytes(device.backup(), parisDb());
    writeBytes(device.download(), updateDb());
    std::vector<std::string> fifos;
    for (Role r : c.fifos) {
      fs::remove(pathOf(r));
      ASSERT_EQ(mkfifo(pathOf(r).c_str(), 0600), 0);
      fifos.push_back(pathOf(r));
    }
    host::clearLog();
    bool stuck;
    jlong handle;
    jint updated = 0;
    {
      FifoWatchdog watchdog(fifos, std::chrono::seconds(5));
      handle = call<jlong>(kTz, "initNativeTimeZoneDB", "()J");
      if (c.update) updated = call<jint>(kTz, "nativeUpdateTimeZoneDB", "(J)I", handle);
      stuck = watchdog.fired();
    }
    EXPECT_FALSE(stuck) << "a call waited on a FIFO";
    if (c.update) {
      EXPECT_EQ(updated, c.updated);
    }
    EXPECT_EQ(c.answer ? queryUntilIndexed(handle, 45, 5, device) : query(handle, 45, 5),
              c.answer ? c.answer : notOpen);
    for (std::string line : c.lines) {
      for (auto [mark, path] : {std::pair{"%I", device.installed()}, {"%B", device.backup()}}) {
        if (size_t at = line.find(mark); at != std::string::npos) line.replace(at, 2, path);
      }
      EXPECT_TRUE(logged("_Z_TimeZoneDB", line)) << line;
    }
    for (const auto& fifo : fifos) EXPECT_TRUE(fs::is_fifo(fifo)) << fifo << " was replaced";
    EXPECT_EQ(descriptorsUnder(rootOf(device)), c.answer ? 1 : 0);
  }
}

// copyFile neither waits on a FIFO at either end nor takes one for a source.
TEST_F(FaultTest, CopyFileRefusesAFifoWithoutWaiting) {
  DeviceRoot device;
  const std::string fifo = device.installedDir() + "/fifo";
  const std::string file = device.installedDir() + "/file";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  writeBytes(file, parisDb());
  countAll_ = false;
  android::TimeZoneDB manager;
  host::clearLog();
  bool fromFifo, toFifo, stuck;
  {
    FifoWatchdog watchdog({fifo}, std::chrono::seconds(5));
    fromFifo = manager.copyFile(fifo.c_str(), file.c_str());
    toFifo = manager.copyFile(file.c_str(), fifo.c_str());
    stuck = watchdog.fired();
  }
  EXPECT_FALSE(stuck) << "copyFile waited on a FIFO";
  EXPECT_FALSE(fromFifo);
  EXPECT_FALSE(toFifo);
  EXPECT_TRUE(logged("_Z_TimeZoneDB", "open file " + fifo + " failed not a regular file"));
  EXPECT_TRUE(logged("_Z_TimeZoneDB", "open file " + fifo + " failed No such device or address"));
  EXPECT_EQ(readBytes(file), parisDb());
  EXPECT_EQ(descriptorsUnder(rootOf(device)), 0);
}

// Random bytes and their digest: a file that passes the digest check and
// takes a while to hash.
std::vector<uint8_t> bigValidFile(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::mt19937_64 rng(size);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = rng();
    memcpy(&bytes[i], &v, 8);
  }
  return withDigest(std::move(bytes));
}

// Events on one file or directory, in the order they happened.
class Watch {
 public:
  Watch(const std::string& path, uint32_t mask) : fd_(inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), mask) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Watch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The next event (its mask, and the name for an event in a directory);
  // false when none comes within the time.
  bool next(uint32_t* mask, std::string* name, int timeoutMs) {
    if (queue_.empty() && !fill(timeoutMs)) return false;
    *mask = queue_.front().first;
    *name = queue_.front().second;
    queue_.pop_front();
    return true;
  }
  bool pending() { return !queue_.empty() || fill(0); }

 private:
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    const ssize_t n = read(fd_, buffer, sizeof(buffer));
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      queue_.push_back({e->mask, e->len ? std::string(e->name) : std::string()});
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    return !queue_.empty();
  }
  int fd_;
  std::deque<std::pair<uint32_t, std::string>> queue_;
};

// A database file cut short while its digest is computed must not fault the
// process (the system server on a device): the file is simply not valid.
TEST_F(FaultTest, FileCutShortWhileItsDigestIsComputedIsNotValid) {
  DeviceRoot device;
  countAll_ = false;
  const std::string path = device.installedDir() + "/big.bin";
  const std::vector<uint8_t> whole = bigValidFile(size_t{64} << 20);
  writeBytes(path, whole);
  android::TimeZoneDB manager;
  ASSERT_TRUE(manager.isDBFileValid(path.c_str()));

  Watch watch(path, IN_OPEN | IN_CLOSE_NOWRITE);
  ASSERT_TRUE(watch.ok());
  std::atomic<bool> cutWhileOpen{false};
  std::thread cutter([&] {
    uint32_t mask = 0;
    std::string name;
    if (!watch.next(&mask, &name, 10000) || !(mask & IN_OPEN)) return;
    // Well into the hashing, past the size the check learnt at its start.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const bool closedAlready = watch.pending();
    if (truncate(path.c_str(), static_cast<off_t>(whole.size() / 2)) == 0) {
      cutWhileOpen = !closedAlready;
    }
  });
  host::clearLog();
  const bool valid = manager.isDBFileValid(path.c_str());
  cutter.join();
  EXPECT_TRUE(cutWhileOpen) << "the file was not cut while it was checked";
  EXPECT_FALSE(valid);
  EXPECT_TRUE(logged("_Z_TimeZoneDB", "compute failed"));
  EXPECT_TRUE(logged("_Z_TimeZoneDB", "read file " + path + " error file shorter than it was"));
  EXPECT_EQ(descriptorsUnder(rootOf(device)), 0);
}

// The download is replaced by a damaged copy after its digest check began
// and before the install copies it: the install's own check of its copy
// must catch it, and the installed database keeps answering.
TEST_F(FaultTest, CopyThatIsNotTheProvenDownloadIsNotInstalled) {
  const std::vector<uint8_t> download = bigValidFile(size_t{32} << 20);
  std::vector<uint8_t> damaged = download;
  damaged[damaged.size() / 3] ^= 0x10;
  countAll_ = false;
  bool made = false;
  for (int attempt = 0; attempt < 3 && !made; ++attempt) {
    DeviceRoot device;
    writeBytes(device.installed(), parisDb());
    writeBytes(device.download(), download);
    const std::string spare = device.download() + ".damaged";
    writeBytes(spare, damaged);
    const jlong handle = call<jlong>(kTz, "initNativeTimeZoneDB", "()J");
    ASSERT_EQ(query(handle, 45, 5), "Europe/Paris");

    const std::string dir = fs::path(device.download()).parent_path();
    const std::string name = fs::path(device.download()).filename();
    Watch watch(dir, IN_OPEN | IN_MOVED_TO);
    ASSERT_TRUE(watch.ok());
    std::atomic<bool> swappedBeforeCopy{false};
    std::thread swapper([&] {
      uint32_t mask = 0;
      std::string event;
      // The digest check opens the download: swap it under the check.
      while (watch.next(&mask, &event, 10000)) {
        if ((mask & IN_OPEN) && event == name) break;
      }
      if (rename(spare.c_str(), device.download().c_str()) != 0) return;
      // Our rename must show before the copy's open of the download.
      while (watch.next(&mask, &event, 10000)) {
        if (event != name) continue;
        if (mask & IN_MOVED_TO) swappedBeforeCopy = true;
        break;
      }
    });
    host::clearLog();
    const jint updated = call<jint>(kTz, "nativeUpdateTimeZoneDB", "(J)I", handle);
    swapper.join();
    if (!swappedBeforeCopy) continue;  // the copy was quicker; try again
    made = true;
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(queryUntilIndexed(handle, 45, 5, device), "Europe/Paris");
    EXPECT_EQ(readBytes(device.installed()), parisDb());
    EXPECT_EQ(namesWithoutIndexFilesIn(device.installedDir()),
              std::vector<std::string>{"lastcombinedTimezone.bin"});
    // Three checks: the download, the copy (which fails), the installed file.
    const auto lines = host::logMessages("_Z_TimeZoneDB");
    std::vector<std::pair<std::string, std::string>> checks;
    for (size_t i = 0; i + 3 < lines.size(); ++i) {
      if (lines[i] == "value read from file : ") checks.push_back({lines[i + 1], lines[i + 3]});
    }
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].first, checks[0].second);
    EXPECT_NE(checks[1].first, checks[1].second);
    EXPECT_EQ(checks[2].first, checks[2].second);
  }
  EXPECT_TRUE(made) << "the download could not be swapped before the copy";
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
