// Icon policy natives through the Java class: the caller check, the file and
// byte-array paths, and icons packed by iconpack coming back byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "icon_cases.h"
#include "icon_fixtures.h"
#include "jvm_harness.h"
#include "platform/host/host_control.h"

using namespace zelk::test;
using icontest::Bytes;
using icontest::E;
using icontest::LogLines;
namespace host = zelk::host;

namespace {

constexpr const char* kClass = "com/android/server/biometrics/sensors/fingerprint/hidl/IconPolicy";
constexpr const char* kTag = "_Z_NativeIconPolicy";
constexpr const char* kPermission = "android.permission.MANAGE_FINGERPRINT";
constexpr pid_t kCallerPid = 4321;

// Opens `fifo` for writing (and closes it again) when not dismissed within
// `patience`: a reader stuck waiting for a writer goes on then.
class FifoWatchdog {
 public:
  FifoWatchdog(std::string fifo, std::chrono::seconds patience)
      : thread_([this, fifo, patience] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (cv_.wait_for(lock, patience, [this] { return dismissed_; })) return;
          fired_ = true;
          int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) close(fd);
        }) {}
  ~FifoWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dismissed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool dismissed_ = false;
  bool fired_ = false;
  std::thread thread_;
};

LogLines tagLines() {
  LogLines lines;
  for (const host::LogLine& line : host::logLines()) {
    if (line.tag == kTag) lines.emplace_back(line.priority, line.message);
  }
  return lines;
}

class IconPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::setCallingIdentity(kCallerPid, 1000);
    host::setPermissionsDenied(false);
    host::clearPermissionChecks();
    host::clearLog();
  }
  void TearDown() override {
    host::clearCallingIdentity();
    host::setPermissionsDenied(false);
    host::setPermissionCheckHook({});
  }

  std::optional<Bytes> decodeData(jbyteArray array) {
    LocalFrame frame;
    auto result = call<jbyteArray>(kClass, "nDecodeData", "([B)[B", array);
    EXPECT_EQ(takeException(), "");
    return bytesOf(result);
  }
  std::optional<Bytes> decodeData(const Bytes& bytes) {
    LocalFrame frame;
    return decodeData(newBytes(bytes));
  }
  std::optional<Bytes> decodeFile(const char* path) {
    LocalFrame frame;
    auto result =
        call<jbyteArray>(kClass, "nDecodeFile", "(Ljava/lang/String;)[B", newString(path));
    EXPECT_EQ(takeException(), "");
    return bytesOf(result);
  }
  std::optional<Bytes> decodeFile(const std::string& path) { return decodeFile(path.c_str()); }

  // `image` packed by the built tool into `iconPath`, and its bytes in
  // `icon`. Fails the test (fatally: call it in ASSERT_NO_FATAL_FAILURE) when
  // the tool cannot make it, so that no case runs on a fixture that is not.
  void packWithTool(const Bytes& image, const std::string& iconPath, Bytes* icon) {
    ASSERT_FALSE(dir.path().empty()) << "no scratch directory";
    icontest::writeFile(dir.file("plain"), image);
    icontest::ToolRun r =
        icontest::runIconpack({"pack", dir.file("plain"), iconPath}, dir.file("stderr"));
    ASSERT_EQ(r.exitCode, 0) << "iconpack could not pack the fixture: " << r.stderrText;
    std::optional<Bytes> packed = icontest::readFile(iconPath);
    ASSERT_TRUE(packed.has_value() && !packed->empty()) << "iconpack left no icon at " << iconPath;
    *icon = *packed;
  }

  icontest::ScratchDir dir;
};

class IconPolicyCaseTest : public IconPolicyTest,
                           public ::testing::WithParamInterface<icontest::IconCase> {};
class IconPolicyArrayCaseTest : public IconPolicyCaseTest {};

// An empty array stops before decoding (see EmptyOrNullArraysAreNotEnough).
std::vector<icontest::IconCase> nonEmptyCases() {
  std::vector<icontest::IconCase> cases = icontest::iconCases();
  cases.erase(std::remove_if(cases.begin(), cases.end(),
                             [](const icontest::IconCase& c) { return c.input.empty(); }),
              cases.end());
  return cases;
}

TEST_P(IconPolicyArrayCaseTest, ByteArrayAnswersAndLeavesTheArrayAlone) {
  const icontest::IconCase& c = GetParam();
  LocalFrame frame;
  jbyteArray array = newBytes(c.input);
  EXPECT_EQ(decodeData(array), c.image);
  EXPECT_EQ(tagLines(), c.log);
  EXPECT_EQ(bytesOf(array), c.input);
}

TEST_P(IconPolicyCaseTest, FileAnswersTheSame) {
  const icontest::IconCase& c = GetParam();
  icontest::writeFile(dir.file("icon"), c.input);
  EXPECT_EQ(decodeFile(dir.file("icon")), c.image);
  EXPECT_EQ(tagLines(), c.log);
}

auto caseName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Cases, IconPolicyArrayCaseTest, ::testing::ValuesIn(nonEmptyCases()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Cases, IconPolicyCaseTest, ::testing::ValuesIn(icontest::iconCases()),
                         caseName);

TEST_F(IconPolicyTest, EachDecodeChecksThePermissionForTheCallerAsSystem) {
  EXPECT_EQ(decodeData(Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
  icontest::writeFile(dir.file("plain"), {4, 5});
  EXPECT_EQ(decodeFile(dir.file("plain")), (Bytes{4, 5}));
  std::vector<host::PermissionCheck> checks = host::permissionChecks();
  ASSERT_EQ(checks.size(), 2u);
  for (const host::PermissionCheck& check : checks) {
    EXPECT_EQ(check.permission, kPermission);
    EXPECT_EQ(check.pid, kCallerPid);
    EXPECT_EQ(check.uid, 1000u);
  }
}

// Refusals come before any look at the input and are silent. Uid 0 is no
// exception: only the system user may decode.
TEST_F(IconPolicyTest, OtherUidsAndDeniedCallersGetNullAndNothingIsLogged) {
  Bytes icon;
  ASSERT_NO_FATAL_FAILURE(packWithTool(icontest::makePng(2), dir.file("icon"), &icon));
  icontest::writeFile(dir.file("one"), {0x13});
  const Bytes inputs[] = {{0x89, 'P', 'N', 'G'}, {0x13}, icon};
  const struct {
    uid_t uid;
    bool denied;
  } callers[] = {{1001, false}, {0, false}, {2000, false}, {1000, true}};
  for (const auto& caller : callers) {
    SCOPED_TRACE("uid " + std::to_string(caller.uid) + (caller.denied ? ", denied" : ""));
    host::setCallingIdentity(kCallerPid, caller.uid);
    host::setPermissionsDenied(caller.denied);
    host::clearPermissionChecks();
    host::clearLog();
    for (const Bytes& input : inputs) EXPECT_EQ(decodeData(input), std::nullopt);
    EXPECT_EQ(decodeFile(dir.file("icon")), std::nullopt);
    EXPECT_EQ(decodeFile(dir.file("one")), std::nullopt);
    EXPECT_EQ(tagLines(), LogLines());
    std::vector<host::PermissionCheck> checks = host::permissionChecks();
    if (!caller.denied) {
      EXPECT_TRUE(checks.empty());
    } else {
      ASSERT_EQ(checks.size(), 5u);
      EXPECT_EQ(checks[0].permission, kPermission);
      EXPECT_EQ(checks[0].pid, kCallerPid);
      EXPECT_EQ(checks[0].uid, 1000u);
    }
  }
}

// The permission is asked for uid 1000 itself, not for whatever the calling
// identity answers when asked again after the gate.
TEST_F(IconPolicyTest, ThePermissionIsAskedForTheSystemUidNotAFreshReadingOfTheCaller) {
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "array");
    host::setCallingIdentityChanging(kCallerPid, 1000, 1001);
    host::clearPermissionChecks();
    icontest::writeFile(dir.file("plain"), {4, 5});
    EXPECT_EQ(file ? decodeFile(dir.file("plain")) : decodeData(Bytes{4, 5}), (Bytes{4, 5}));
    std::vector<host::PermissionCheck> checks = host::permissionChecks();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].uid, 1000u);
  }
}

// The array is input only: a write another thread makes to it while the call
// runs (here from inside the permission check, so it falls between taking
// and releasing the elements) is still there afterwards. A VM that hands out
// a copy would write the old bytes back over it on a release that copies.
TEST_F(IconPolicyTest, AWriteToTheArrayDuringTheCallSurvivesIt) {
  JavaVM* vm = nullptr;
  ASSERT_EQ(env()->GetJavaVM(&vm), JNI_OK);
  const Bytes input = {0x89, 'P', 'N', 'G', 1, 2, 3};
  Bytes icon;
  ASSERT_NO_FATAL_FAILURE(packWithTool(icontest::makePng(2), dir.file("icon"), &icon));
  for (const Bytes& bytes : {input, icon}) {
    LocalFrame frame;
    auto array = static_cast<jbyteArray>(env()->NewGlobalRef(newBytes(bytes)));
    int writes = 0;
    host::setPermissionCheckHook([&] {
      std::thread writer([&] {
        JNIEnv* e = nullptr;
        if (vm->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr) != JNI_OK) return;
        const jbyte mark = 0x55;
        e->SetByteArrayRegion(array, 0, 1, &mark);
        ++writes;
        vm->DetachCurrentThread();
      });
      writer.join();
    });
    std::optional<Bytes> result = decodeData(array);
    host::setPermissionCheckHook({});
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(result.has_value());
    Bytes expected = bytes;
    expected[0] = 0x55;
    EXPECT_EQ(bytesOf(array), expected);
    env()->DeleteGlobalRef(array);
  }
}

TEST_F(IconPolicyTest, PackedPngComesBackWholeForTheSystemCallerOnly) {
  const Bytes png = icontest::makePng(8);
  Bytes icon;
  ASSERT_NO_FATAL_FAILURE(packWithTool(png, dir.file("icon.bin"), &icon));
  ASSERT_NE(icon, png);
  EXPECT_EQ(decodeFile(dir.file("icon.bin")), png);
  EXPECT_EQ(decodeData(icon), png);

  host::setCallingIdentity(kCallerPid, 1001);
  EXPECT_EQ(decodeFile(dir.file("icon.bin")), std::nullopt);
  EXPECT_EQ(decodeData(icon), std::nullopt);
}

TEST_F(IconPolicyTest, EmptyOrNullArraysAreNotEnough) {
  EXPECT_EQ(decodeData(Bytes{}), std::nullopt);
  EXPECT_EQ(decodeData(static_cast<jbyteArray>(nullptr)), std::nullopt);
  EXPECT_EQ(tagLines(), (LogLines{E("Data is not enough"), E("Data is not enough")}));
  EXPECT_TRUE(host::permissionChecks().empty());
}

TEST_F(IconPolicyTest, FilesThatCannotBeReadWholeAreRefusedBeforeDecoding) {
  Bytes icon;
  ASSERT_NO_FATAL_FAILURE(packWithTool(icontest::makePng(2), dir.file("icon"), &icon));
  ASSERT_EQ(symlink(dir.file("icon").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  host::clearLog();
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      // A link is refused even when it names a valid icon.
      {dir.file("link"), "open(" + dir.file("link") + ") failed"},
      {dir.file("missing"), "open(" + dir.file("missing") + ") failed"},
      // Size 0 in its status, yet it reads bytes.
      {"/proc/self/status", "data broken"},
      // Reading fails.
      {dir.file("sub"), "data broken"},
      // Never ends.
      {"/dev/zero", "data broken"},
      // A FIFO without a writer: opening it must not wait for one.
      {dir.file("fifo"), "data broken"},
      // A FIFO whose writer sends nothing.
      {dir.file("fifo-with-writer"), "data broken"},
  };
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo-with-writer").c_str(), 0600), 0);
  // The read end is opened first so that the write end can be opened at once.
  const int writerRead = open(dir.file("fifo-with-writer").c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = open(dir.file("fifo-with-writer").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const int descriptors = openDescriptors();
  {
    // Should a call wait on the FIFO after all, a writer opened from here
    // lets it go on, and the test fails instead of hanging.
    FifoWatchdog watchdog(dir.file("fifo"), std::chrono::seconds(10));
    for (const Case& c : cases) {
      host::clearLog();
      EXPECT_EQ(decodeFile(c.path), std::nullopt) << c.path;
      EXPECT_EQ(tagLines(), LogLines{E(c.line)}) << c.path;
    }
    EXPECT_FALSE(watchdog.fired()) << "nDecodeFile waited for a writer of the FIFO";
  }
  close(writer);
  close(writerRead);
  EXPECT_TRUE(host::permissionChecks().empty());
  EXPECT_EQ(decodeFile(dir.file("icon")), icontest::makePng(2));
  EXPECT_EQ(openDescriptors(), descriptors - 2);
}

TEST_F(IconPolicyTest, ANullPathIsNullWithoutALine) {
  EXPECT_EQ(decodeFile(static_cast<const char*>(nullptr)), std::nullopt);
  EXPECT_EQ(tagLines(), LogLines());
}

}  // namespace
