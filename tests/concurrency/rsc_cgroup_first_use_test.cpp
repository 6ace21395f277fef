// Callers that arrive together at the very first writeRscCgroup of a process
// (the control file already there): the file is opened once, every caller's
// write goes through that one descriptor, and no second descriptor is left
// open. The kept descriptor lives for the process, so this binary holds this
// one test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "descriptors.h"
#include "jvm_threads.h"
#include "platform/host/host_control.h"

using namespace zelk::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kClass = "com/zelk/services/rms/util/JniTool";

TEST(RscCgroupFirstUse, CallersArrivingTogetherShareOneOpenOfTheControlFile) {
  char pattern[] = "/tmp/rsc_first_use.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path saved = fs::current_path();
  fs::create_directories(dir / "sys/rsc");
  const fs::path control = dir / "sys/rsc/rsc_cgroup";
  std::ofstream(control).close();
  fs::current_path(dir);
  zelk::host::clearLog();

  constexpr int kCallers = 8;
  std::vector<jint> results(kCallers, -2);
  jobject tool = instanceOf(kClass);
  jmethodID method = methodOf(kClass, "writeRscCgroup", "(Ljava/lang/String;)I");
  ASSERT_NE(method, nullptr);
  runAttached(kCallers, [&](JNIEnv* e, int caller) {
    jstring value = e->NewStringUTF("ab");
    results[caller] = e->CallIntMethod(tool, method, value);
    e->ExceptionCheck();
    e->DeleteLocalRef(value);
  });

  EXPECT_EQ(results, std::vector<jint>(kCallers, 2));
  EXPECT_EQ(descriptorsOn(control), 1) << "one kept descriptor, none lost";
  std::ifstream in(control, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), {}};
  std::string expected;
  for (int i = 0; i < kCallers; ++i) expected += "ab";
  EXPECT_EQ(content, expected) << "one shared file offset: the writes follow one another";
  EXPECT_TRUE(zelk::host::logMessages("JNITool").empty());

  fs::current_path(saved);
  fs::remove_all(dir);
}

}  // namespace
