// The group policy called directly: the group table and how the thread walk
// reads directory entry names (a stand-in task directory, so names that
// /proc never shows can be tried).
#include "rms/cgroup_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "expected_groups.h"
#include "platform/host/host_control.h"

namespace host = zelk::host;
namespace fs = std::filesystem;
using zelk::test::expectedProfiles;

namespace {

class CgroupPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::clearTaskProfileCalls();
    host::clearLog();
  }
};

TEST_F(CgroupPolicyTest, EachGroupHandsOverItsProfilesInOrderToTheThread) {
  for (int group = -1; group <= 9; ++group) {
    SCOPED_TRACE(group);
    host::clearTaskProfileCalls();
    android::setCgrpPolicy(4242, group);
    const auto calls = host::taskProfileCalls();
    if (group < 1 || group > 8) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tid, 4242);
    EXPECT_EQ(calls[0].profiles, expectedProfiles(group));
    EXPECT_TRUE(calls[0].useFdCache);
  }
  EXPECT_EQ(expectedProfiles(8).size(), 3u);
}

TEST_F(CgroupPolicyTest, ThreadZeroIsIgnored) {
  android::setCgrpPolicy(0, 5);
  EXPECT_TRUE(host::taskProfileCalls().empty());
}

TEST_F(CgroupPolicyTest, EntryNamesReadAsLeadingDigitsAndZeroIsRejected) {
  char pattern[] = "/tmp/cgroup_policy_test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  for (const char* name : {"abc", "0", "00", ".hidden", "12x", "7", "-3"}) {
    std::ofstream(dir / name).put('\n');
  }
  // Flags 0 applies without looking at the (made-up) threads themselves.
  EXPECT_EQ(android::setTaskDirGroup(dir.c_str(), 3, 0), 3);
  fs::remove_all(dir);

  std::vector<int> tids;
  for (const auto& call : host::taskProfileCalls()) {
    tids.push_back(call.tid);
    EXPECT_EQ(call.profiles, expectedProfiles(3));
  }
  std::sort(tids.begin(), tids.end());
  EXPECT_EQ(tids, (std::vector<int>{-3, 7, 12}));

  std::vector<std::string> logged;
  for (const auto& line : host::logLines()) {
    EXPECT_EQ(line.tag, "JNITool");
    EXPECT_EQ(line.priority, 6);
    logged.push_back(line.message);
  }
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged,
            (std::vector<std::string>{"Error getting pid for '0'\n", "Error getting pid for '00'\n",
                                      "Error getting pid for 'abc'\n"}));
}

// A thread that ended between the directory listing and the look at it (here
// ids no thread has) is still handled: its nice value reads as -1, it is
// judged by that like any other thread, and it counts.
TEST_F(CgroupPolicyTest, ThreadsThatEndedMeanwhileAreJudgedAsNiceMinusOneAndCounted) {
  char pattern[] = "/tmp/cgroup_policy_test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // Above the largest id the kernel hands out.
  const std::vector<int> gone = {2000000001, 2000000002};
  for (int tid : gone) std::ofstream(dir / std::to_string(tid)).put('\n');
  const struct {
    int flags;
    int group;
  } cases[] = {{2, 5}, {3, 5}, {4, 5}, {6, 5}, {8, 5}, {16, 5}, {24, 5}, {31, 5}, {8, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags) + " group " + std::to_string(c.group));
    host::clearTaskProfileCalls();
    EXPECT_EQ(android::setTaskDirGroup(dir.c_str(), c.group, c.flags), 2);
    std::vector<int> tids;
    for (const auto& call : host::taskProfileCalls()) {
      tids.push_back(call.tid);
      EXPECT_EQ(call.profiles, expectedProfiles(c.group));
    }
    std::sort(tids.begin(), tids.end());
    EXPECT_EQ(tids, c.group == 0 ? std::vector<int>() : gone);
  }
  fs::remove_all(dir);
  EXPECT_TRUE(host::logLines().empty());
}

TEST_F(CgroupPolicyTest, MissingProcessGivesMinusOneSilently) {
  for (int pid : {-1, 0x7fffffff}) {
    EXPECT_EQ(android::setProcessGroup(pid, 5, 0), -1) << pid;
  }
  EXPECT_TRUE(host::taskProfileCalls().empty());
  EXPECT_TRUE(host::logLines().empty());
}

}  // namespace
