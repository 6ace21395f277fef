// JniTool's writeRscCgroup through the Java class. Its descriptor lives for
// the whole process, so this binary holds one test that walks its life from
// a fresh load: failed open, retried open raced by several callers, reuse.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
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
  // No control file yet: every call fails and logs, nothing is kept.
  EXPECT_EQ(writeRscCgroup("1"), -1);
  EXPECT_EQ(writeRscCgroup("1"), -1);
  const std::string openError = "Unable to open sys/rsc/rsc_cgroup: No such file or directory\n";
  EXPECT_EQ(host::logMessages("JNITool"), std::vector<std::string>(2, openError));
  EXPECT_FALSE(fs::exists("sys/rsc/rsc_cgroup"));

  // Null asks nothing of the file.
  {
    LocalFrame frame;
    EXPECT_EQ(call<jint>(kClass, "writeRscCgroup", "(Ljava/lang/String;)I", nullptr), -1);
  }

  fs::create_directories("sys/rsc");
  std::ofstream("sys/rsc/rsc_cgroup").flush();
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
  EXPECT_EQ(fileContent(first), expected);
  EXPECT_EQ(host::logMessages("JNITool").size(), 2u);

  // The kept descriptor, not the path, is written from now on.
  fs::rename(first, dir_ / "sys/rsc/rsc_cgroup.first");
  std::ofstream("sys/rsc/rsc_cgroup").flush();
  EXPECT_EQ(writeRscCgroup("xyz"), 3);
  EXPECT_EQ(writeRscCgroup(""), 0);
  EXPECT_EQ(fileContent("sys/rsc/rsc_cgroup"), "");
  EXPECT_EQ(descriptorsOn("sys/rsc/rsc_cgroup"), 0);
  EXPECT_EQ(descriptorsOn(dir_ / "sys/rsc/rsc_cgroup.first"), 1);
  EXPECT_EQ(fileContent(dir_ / "sys/rsc/rsc_cgroup.first"), expected + "xyz");
  EXPECT_EQ(host::logMessages("JNITool").size(), 2u);
}

}  // namespace
