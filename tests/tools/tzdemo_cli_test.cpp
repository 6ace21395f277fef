// tzdemo, the host demo's VM runner: points from arguments, a file or
// standard input, answers exactly as the native returned them, and exit 1
// without answers when no database opened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tool_run.h"

namespace {

using tooltest::RunTool;
using tooltest::Scratch;
using tooltest::Spit;

class Tzdemo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    const std::string offlinetz = dir.File("root/system/usr/offlinetz");
    ASSERT_EQ(system(("mkdir -p " + tooltest::Quote(offlinetz)).c_str()), 0);
    const tooltest::Run built =
        RunTool({ZDTOOL_PATH, "build",
                 std::string(SOURCE_DIR) + "/tests/zonedb/fixtures/tiny_zones.geojson",
                 offlinetz + "/lastcombinedTimezonebackup.bin", "--quiet"});
    ASSERT_EQ(built.status, 0) << built.err;
    env = "ANDROID_LOG_TAGS='*:s' ZELK_DEVICE_ROOT=" + tooltest::Quote(dir.File("root"));
  }

  tooltest::Run Demo(const std::vector<std::string>& points, const std::string& input = "") {
    std::vector<std::string> args = {TZDEMO_PATH, LIBRARY_PATH};
    args.insert(args.end(), points.begin(), points.end());
    return RunTool(args, input, env);
  }

  Scratch dir;
  std::string env;
};

TEST_F(Tzdemo, ArgumentsFileAndStandardInputGiveTheNativesAnswers) {
  // The sea answer keeps the module's quote characters.
  const tooltest::Run args = Demo({"2", "5", "5", "5", "0", "-40"});
  EXPECT_EQ(args.status, 0) << args.err;
  EXPECT_EQ(args.out, "2\t5\tTest/Square\n5\t5\tTest/Island\n0\t-40\t\"Etc/GMT+3\"\n");

  const std::string input = "# points\n2 5\n\n5,5\nnorth 5\n0 -40\n95 1\n";
  const std::string expected = "2\t5\tTest/Square\n5\t5\tTest/Island\n0\t-40\t\"Etc/GMT+3\"\n";
  Spit(dir.File("points.txt"), input);
  for (const std::string& source : {std::string("-"), dir.File("points.txt")}) {
    SCOPED_TRACE(source);
    const tooltest::Run run = Demo({source}, input);
    EXPECT_EQ(run.status, 1);  // two bad lines
    EXPECT_EQ(run.out, expected);
    const std::string name = source == "-" ? "standard input" : source;
    EXPECT_NE(run.err.find("tzdemo: " + name + ":5: latitude 'north' is not a number\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("tzdemo: " + name + ":7: latitude 95 is outside -90..90\n"),
              std::string::npos)
        << run.err;
  }
  const tooltest::Run good = Demo({"-"}, "2 5\n");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "2\t5\tTest/Square\n");
}

TEST_F(Tzdemo, NoDatabaseIsOneErrorAndExit1) {
  env = "ANDROID_LOG_TAGS='*:s' ZELK_DEVICE_ROOT=" + tooltest::Quote(dir.File("empty"));
  for (const std::vector<std::string>& points :
       {std::vector<std::string>{"2", "5", "0", "0"}, std::vector<std::string>{"-"}}) {
    const tooltest::Run run = Demo(points, "2 5\n0 0\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("tzdemo: no database could be opened"), std::string::npos) << run.err;
  }
}

}  // namespace
