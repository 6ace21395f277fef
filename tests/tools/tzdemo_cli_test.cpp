// tzdemo, the host demo's VM runner: points from arguments, a file or
// standard input, answers exactly as the native returned them, and exit 1
// without answers when no database opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// tzdemo reads points as zdtool does: a byte-order mark at the start is
// skipped, a line past 4096 bytes is a bad line, bad values are shown short.
TEST_F(Tzdemo, ReadsPointsAsTheToolsDo) {
  const std::string input =
      "\xEF\xBB\xBF"
      "2 5\n45,5,\n" +
      std::string(5000, 'x') + "\n" + std::string(100, 'q') + " 1\n5 5";
  const tooltest::Run run = Demo({"-"}, input);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "2\t5\tTest/Square\n5\t5\tTest/Island\n");
  for (const std::string& line :
       {std::string(":2: expected LAT LON, found a comma after the longitude\n"),
        std::string(":3: the line is longer than 4096 bytes\n"),
        ":4: latitude '" + std::string(40, 'q') + "...' is not a number\n"}) {
    EXPECT_NE(run.err.find("tzdemo: standard input" + line), std::string::npos) << run.err;
  }
}

// Answers that cannot be written are one error line, the last, and exit 1,
// points from arguments or from a file (--help and --version: in the tools'
// table of ToolConventions.AFullStandardOutputIsOneErrorAndExit1).
TEST_F(Tzdemo, AFullStandardOutputIsOneErrorAndExit1) {
  Spit(dir.File("points.txt"), "2 5\n5 5\n");
  for (const std::vector<std::string>& points :
       {std::vector<std::string>{"2", "5"}, std::vector<std::string>{dir.File("points.txt")}}) {
    std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", TZDEMO_PATH,
                                     LIBRARY_PATH};
    args.insert(args.end(), points.begin(), points.end());
    const tooltest::Run run = RunTool(args, "", env);
    EXPECT_EQ(run.status, 1);
    const std::string error = "tzdemo: cannot write the answers: No space left on device\n";
    ASSERT_GE(run.err.size(), error.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - error.size()), error);
    EXPECT_EQ(run.err.find("No space left"), run.err.rfind("No space left")) << run.err;
  }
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

// scripts/demo, run with --no-build on a build directory put together from the
// tree's tzdemo and library and a small database as the world database. Its
// own options are read before anything is set up.
class DemoScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    for (const char* sub : {"build", "build/bin", "build/lib", "build/worlddb", "elsewhere"}) {
      ASSERT_EQ(mkdir(dir.File(sub).c_str(), 0755), 0) << sub;
    }
    // The demo script runs build/bin/tzdemo itself (through the emulator
    // in a cross build).
    ASSERT_EQ(emulator::PlaceProgram(TZDEMO_PATH, dir.File("build/bin/tzdemo")), 0);
    ASSERT_EQ(symlink(LIBRARY_PATH, dir.File("build/lib/libzelk_servers.so").c_str()), 0);
    BuildWorld();
  }

  // The world database made from a GeoJSON file (the tree's small fixture by
  // default).
  void BuildWorld(std::string geojson = "") {
    if (geojson.empty())
      geojson = std::string(SOURCE_DIR) + "/tests/zonedb/fixtures/tiny_zones.geojson";
    const tooltest::Run built =
        RunTool({ZDTOOL_PATH, "build", geojson, dir.File("build/worlddb/world.bin"), "--quiet"});
    ASSERT_EQ(built.status, 0) << built.err;
  }

  // Runs scripts/demo from the directory "elsewhere" with the build directory
  // set; buildDir empty: the one put together above.
  // env: more assignments for its environment.
  tooltest::Run Demo(const std::vector<std::string>& args, const std::string& input = "",
                     std::string buildDir = "", const std::string& env = "") {
    if (buildDir.empty()) buildDir = dir.File("build");
    std::vector<std::string> command = {std::string(SOURCE_DIR) + "/scripts/demo"};
    command.insert(command.end(), args.begin(), args.end());
    return RunTool(command, input,
                   "cd " + tooltest::Quote(dir.File("elsewhere")) +
                       " && ANDROID_LOG_TAGS='*:s' ZELK_BUILD_DIR=" + tooltest::Quote(buildDir) +
                       " " + env);
  }

  static std::string LastLine(const std::string& text) {
    const size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1);
  }

  Scratch dir;
};

TEST_F(DemoScript, OwnOptionsAndUsageErrorsComeBeforeAnySetUp) {
  // A build directory that does not exist yet: set-up would create it.
  const std::string fresh = dir.File("fresh-build");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of standard error
  };
  const std::string hint = " (try 'scripts/demo --help')\n";
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, "scripts/demo: unknown option --bogus" + hint},
      {{"48", "2", "-x"}, 2, "scripts/demo: unknown option -x" + hint},
      {{"--no-build", "--bogus"}, 2, "scripts/demo: unknown option --bogus" + hint},
      {{"1", "2", "3"}, 2, "scripts/demo: points come in LAT LON pairs" + hint},
      {{"--bogus", "--help"}, 2, "scripts/demo: unknown option --bogus" + hint},
      {{"1", "2", "--help"}, 0, ""},
      {{"--version"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const tooltest::Run run = Demo(c.args, "", fresh);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    if (c.status == 2) {
      EXPECT_EQ(run.out, "");
    }
    struct stat st;
    EXPECT_NE(stat(fresh.c_str(), &st), 0) << "scripts/demo set something up first";
  }
}

TEST_F(DemoScript, AnswersPointsFromArgumentsAFileAndStandardInput) {
  // Negative numbers are points, not options; FILE is named from where the
  // demo was started.
  tooltest::Spit(dir.File("elsewhere/points.txt"), "2 5\n# sea\n-0.5,-40\n");
  const std::string expected = "2\t5\tTest/Square\n-0.5\t-40\t\"Etc/GMT+3\"\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--no-build", "2", "5", "-0.5", "-40"},
        std::vector<std::string>{"--no-build", "--", "2", "5", "-0.5", "-40"},
        std::vector<std::string>{"--no-build", "points.txt"},
        std::vector<std::string>{"--no-build", "-"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const tooltest::Run run = Demo(args, "2 5\n-0.5 -40\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    const std::string backup =
        dir.File("build/demo-device/system/usr/offlinetz/lastcombinedTimezonebackup.bin");
    const size_t chosen =
        run.err.find("scripts/demo: database " + backup + "; digest check and open took ");
    ASSERT_NE(chosen, std::string::npos) << run.err;
    // The zone module's note on the open, which it writes on standard output,
    // comes on standard error, in its place before the line above.
    EXPECT_NE(run.err.substr(0, chosen).find(backup), std::string::npos) << run.err;
  }
}

// A bad point given as an argument is a usage error (2), as in every tool; a
// bad line of FILE is reported with its number, the other lines answered,
// and the run ends with 1. Either message names scripts/demo. (The wording
// of the reason is the point reader's own.)
TEST_F(DemoScript, BadPointsExitAsDocumented) {
  tooltest::Spit(dir.File("elsewhere/points.txt"), "2 5\n91 0\n");
  const std::string hint = " (try 'scripts/demo --help')";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string start, reason, end;  // of the last line of standard error
  };
  const std::vector<Case> cases = {
      {{"91", "0"}, 2, "", "scripts/demo: latitude ", "91", hint},
      {{"2", "nan"}, 2, "", "scripts/demo: longitude ", "nan", hint},
      {{"points.txt"}, 1, "2\t5\tTest/Square\n", "scripts/demo: points.txt:2: latitude ", "91", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--no-build"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const tooltest::Run run = Demo(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    std::string last = LastLine(run.err);
    ASSERT_FALSE(last.empty()) << run.err;
    last.pop_back();  // its newline
    EXPECT_EQ(last.rfind(c.start, 0), 0u) << run.err;
    EXPECT_NE(last.find(c.reason, c.start.size()), std::string::npos) << run.err;
    EXPECT_EQ(last.substr(last.size() - std::min(last.size(), c.end.size())), c.end) << run.err;
  }
}

TEST_F(DemoScript, TheDeviceRootFollowsTheWorldDatabase) {
  const tooltest::Run first = Demo({"--no-build", "2", "5"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "2\t5\tTest/Square\n");
  EXPECT_NE(first.err.find("scripts/demo: copying "), std::string::npos) << first.err;

  const tooltest::Run again = Demo({"--no-build", "2", "5"});
  EXPECT_EQ(again.out, "2\t5\tTest/Square\n");
  EXPECT_EQ(again.err.find("copying"), std::string::npos) << again.err;

  // Another world database: the device root's copy is replaced and answers
  // from it.
  tooltest::Spit(dir.File("other.geojson"),
                 R"({"type": "FeatureCollection", "features": [{"type": "Feature",
                     "properties": {"tzid": "Demo/Other"}, "geometry": {"type": "Polygon",
                     "coordinates": [[[1, 1], [9, 1], [9, 9], [1, 9], [1, 1]]]}}]})");
  BuildWorld(dir.File("other.geojson"));
  const tooltest::Run renamed = Demo({"--no-build", "2", "5"});
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(renamed.out, "2\t5\tDemo/Other\n");
  EXPECT_NE(renamed.err.find("scripts/demo: copying "), std::string::npos) << renamed.err;

  // A world database that is no database: nothing answers.
  tooltest::Spit(dir.File("build/worlddb/world.bin"), std::string(4096, 'x'));
  const tooltest::Run junk = Demo({"--no-build", "2", "5"});
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(junk.out, "");
  EXPECT_NE(junk.err.find("scripts/demo: no database could be opened"), std::string::npos)
      << junk.err;

  // --no-build with nothing built: one error naming what is missing.
  ASSERT_EQ(unlink(dir.File("build/worlddb/world.bin").c_str()), 0);
  const tooltest::Run missing = Demo({"--no-build", "2", "5"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "scripts/demo: " + dir.File("build/worlddb/world.bin") +
                             " is missing (run scripts/demo without --no-build to build it)\n");
}

// Without --no-build the demo sets up and builds before it asks: cmake and
// ninja (stand-ins here that note their arguments) build tzdemo and zdtool,
// which bring what they link and load, and nothing else; the world database,
// newer than zdtool and its scripts, is left as it is.
TEST_F(DemoScript, SetUpBuildsOnlyWhatTheDemoRuns) {
  ASSERT_EQ(mkdir(dir.File("tools").c_str(), 0755), 0);
  ASSERT_EQ(symlink(ZDTOOL_PATH, dir.File("build/bin/zdtool").c_str()), 0);
  for (const char* tool : {"cmake", "ninja"}) {
    const std::string path = dir.File(std::string("tools/") + tool);
    tooltest::Spit(path, std::string("#!/bin/sh\necho \"$*\" >>") +
                             tooltest::Quote(dir.File(std::string(tool) + ".args")) + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  BuildWorld();  // newer than every input of the world database build
  const tooltest::Run run =
      Demo({"2", "5"}, "", "", "PATH=" + tooltest::Quote(dir.File("tools")) + ":\"$PATH\"");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "2\t5\tTest/Square\n");
  EXPECT_EQ(tooltest::Slurp(dir.File("ninja.args")),
            "-C " + dir.File("build") + " tzdemo zdtool\n");
  const std::string configured = tooltest::Slurp(dir.File("cmake.args"));
  EXPECT_EQ(configured.rfind("-G Ninja -S . -B " + dir.File("build") + " ", 0), 0u) << configured;
  EXPECT_NE(run.err.find("world.bin is up to date"), std::string::npos) << run.err;
}

}  // namespace
