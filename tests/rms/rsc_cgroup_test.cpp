// JniTool's writeRscCgroup through the Java class. Its descriptor lives for
// the whole process, so this binary holds one test that walks its life from
// a fresh load: failed open, retried open raced by several callers, reuse.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "jvm_harness.h"
#include "platform/host/host_control.h"

using namespace zelk::test;
namespace host = zelk::host;
namespace fs = std::filesystem;

namespace {

constexpr const char* kClass = "com/zelk/services/rms/util/JniTool";

std::string fileContent(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

jint writeRscCgroup(const char* value) {
  LocalFrame frame;
  return call<jint>(kClass, "writeRscCgroup", "(Ljava/lang/String;)I", newString(value));
}

// The relative control-file path resolves against a temporary working
// directory; the original one comes back afterwards.
class RscCgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rsc_cgroup_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    saved_ = fs::current_path();
    fs::current_path(dir_);
    host::clearLog();
  }
  void TearDown() override {
    fs::current_path(saved_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  fs::path saved_;
};

TEST_F(RscCgroupTest, OpensOnceOnFirstSuccessRetriesAfterFailureAndKeepsTheDescriptor) {
  // No control file yet: every call fails and logs, nothing is kept, and the
  // file is not created, not even where its directory exists.
  EXPECT_EQ(writeRscCgroup("1"), -1);
  EXPECT_EQ(writeRscCgroup("1"), -1);
  fs::create_directories("sys/rsc");
  EXPECT_EQ(writeRscCgroup("1"), -1);
  const std::string openError = "Unable to open sys/rsc/rsc_cgroup: No such file or directory\n";
  EXPECT_EQ(host::logMessages("JNITool"), std::vector<std::string>(3, openError));
  EXPECT_FALSE(fs::exists("sys/rsc/rsc_cgroup"));

  // Null asks nothing of the file.
  {
    LocalFrame frame;
    EXPECT_EQ(call<jint>(kClass, "writeRscCgroup", "(Ljava/lang/String;)I", nullptr), -1);
  }

  // What the file holds already is written over, neither cut off nor
  // appended to.
  const std::string held = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::ofstream("sys/rsc/rsc_cgroup") << held;
  const fs::path first = dir_ / "sys/rsc/rsc_cgroup";
  ASSERT_EQ(descriptorsOn(first), 0);

  // Several callers arrive together for the first successful open.
  constexpr int kCallers = 8;
  JavaVM* vm = nullptr;
  ASSERT_EQ(env()->GetJavaVM(&vm), JNI_OK);
  jobject tool = instanceOf(kClass);
  jmethodID method =
      env()->GetMethodID(findClass(kClass), "writeRscCgroup", "(Ljava/lang/String;)I");
  ASSERT_NE(method, nullptr);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<jint> results(kCallers, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      JNIEnv* threadEnv = nullptr;
      if (vm->AttachCurrentThread(reinterpret_cast<void**>(&threadEnv), nullptr) != JNI_OK) return;
      jstring value = threadEnv->NewStringUTF("ab");
      ++ready;
      while (!go.load()) {
      }
      results[i] = threadEnv->CallIntMethod(tool, method, value);
      threadEnv->ExceptionCheck();
      threadEnv->DeleteLocalRef(value);
      vm->DetachCurrentThread();
    });
  }
  while (ready.load() < kCallers) std::this_thread::yield();
  go = true;
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(results, std::vector<jint>(kCallers, 2));
  EXPECT_EQ(descriptorsOn(first), 1);
  std::string expected;
  for (int i = 0; i < kCallers; ++i) expected += "ab";
  EXPECT_EQ(fileContent(first), expected + held.substr(expected.size()));
  EXPECT_EQ(host::logMessages("JNITool").size(), 3u);

  // The kept descriptor, not the path, is written from now on.
  fs::rename(first, dir_ / "sys/rsc/rsc_cgroup.first");
  std::ofstream("sys/rsc/rsc_cgroup").flush();
  EXPECT_EQ(writeRscCgroup("xyz"), 3);
  EXPECT_EQ(writeRscCgroup(""), 0);
  EXPECT_EQ(fileContent("sys/rsc/rsc_cgroup"), "");
  EXPECT_EQ(descriptorsOn("sys/rsc/rsc_cgroup"), 0);
  EXPECT_EQ(descriptorsOn(dir_ / "sys/rsc/rsc_cgroup.first"), 1);
  expected += "xyz";
  EXPECT_EQ(fileContent(dir_ / "sys/rsc/rsc_cgroup.first"),
            expected + held.substr(expected.size()));
  EXPECT_EQ(host::logMessages("JNITool").size(), 3u);

  // A write that fails is -1 and nothing else: no line, and the descriptor
  // stays open and kept, so the next write goes through it again, where the
  // last one ended. Writes here fail for the file size limit, set to where
  // the descriptor writes next.
  const fs::path kept = dir_ / "sys/rsc/rsc_cgroup.first";
  struct sigaction ignore = {}, saved;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit unlimited = limit;
  limit.rlim_cur = expected.size();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const jint failed = writeRscCgroup("q");
  setrlimit(RLIMIT_FSIZE, &unlimited);
  sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(writeRscCgroup("r"), 1);
  expected += "r";
  EXPECT_EQ(fileContent(kept), expected + held.substr(expected.size()));
  EXPECT_EQ(descriptorsOn(kept), 1);
  EXPECT_EQ(fileContent("sys/rsc/rsc_cgroup"), "");
  EXPECT_EQ(descriptorsOn("sys/rsc/rsc_cgroup"), 0);
  EXPECT_EQ(host::logMessages("JNITool").size(), 3u);
}

}  // namespace
