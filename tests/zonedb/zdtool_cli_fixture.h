// What the zdtool command-line tests share: the tool, the fixtures, and a
// test with a scratch directory that runs the tool and builds databases.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tools/tool_run.h"

namespace zdtooltest {

// Each test works in its own new directory, kept in dir_: SetUp makes it, Path and BuildFixture
// place files in it, and TearDown deletes it. Runs go through Tool, which puts kTool before the
// arguments and returns a ToolRun. Both constants come from macros that the build must define.
const std::string kTool = ZDTOOL_PATH;
const std::string kFixtures = FIXTURE_DIR;

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

inline std::string Quote(const std::string& arg) { return tooltest::Quote(arg); }

// A file that cannot be opened reads as "", just like an empty one, so check for emptiness before
// comparing two results.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ZdtoolCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "zdtool-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { system(("rm -rf " + Quote(dir_)).c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs zdtool with `input` on its standard input.
  ToolRun Tool(const std::vector<std::string>& args, const std::string& input = "") const {
    std::vector<std::string> command = {kTool};
    command.insert(command.end(), args.begin(), args.end());
    const tooltest::Run run = tooltest::RunTool(command, input);
    // A negative status from a signalled run becomes -1, which no normal exit code equals.
    return {run.signal != 0 && run.status < 0 ? -1 : run.status, run.out, run.err};
  }

  std::string BuildFixture(const std::string& fixture, const std::string& output) const {
    const ToolRun run = Tool({"build", kFixtures + "/" + fixture, Path(output), "--fields",
                              "tzid,name", "--notice", "tiny test zones", "--db-version", "3"});
    // ASSERT_EQ needs a void function; after a failed build the path is still returned and the
    // test goes on.
    EXPECT_EQ(run.status, 0) << run.err;
    return Path(output);
  }

  std::string dir_;
};

}  // namespace zdtooltest
