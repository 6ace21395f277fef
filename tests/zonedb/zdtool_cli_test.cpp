// zdtool from the command line: build the fixture, look points up, verify.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kTool = ZDTOOL_PATH;
const std::string kFixtures = FIXTURE_DIR;

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ZdtoolCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "zdtool-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { system(("rm -rf " + Quote(dir_)).c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  ToolRun Tool(const std::vector<std::string>& args) const {
    std::string command = Quote(kTool);
    for (const std::string& arg : args) command += " " + Quote(arg);
    command += " 2>" + Quote(Path("stderr.txt"));
    ToolRun run{-1, "", ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, got);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = Slurp(Path("stderr.txt"));
    return run;
  }

  std::string BuildFixture(const std::string& fixture, const std::string& output) const {
    const ToolRun run = Tool({"build", kFixtures + "/" + fixture, Path(output), "--fields",
                              "tzid,name", "--notice", "tiny test zones", "--db-version", "3"});
    EXPECT_EQ(run.status, 0) << run.err;
    return Path(output);
  }

  std::string dir_;
};

TEST_F(ZdtoolCli, BuildThenLookUp) {
  const std::string db = BuildFixture("tiny_zones.geojson", "tiny.bin");
  struct Case {
    const char* lat;
    const char* lon;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"2", "5", "Test/Square\tIn zone\n"},
      {"5", "5", "Test/Island\tIn zone\n"},     // in the Square's hole
      {"5", "4.2", "\"Etc/GMT\"\tfallback\n"},  // hole, no island
      {"2.5", "22.5", "Test/Multi\tIn zone\n"},
      {"2.5", "32.5", "Test/Multi\tIn zone\n"},
      {"2.5", "27", "\"Etc/GMT-2\"\tfallback\n"},
      {"-40", "-100", "\"Etc/GMT+7\"\tfallback\n"},
      {"90", "-180", "\"Etc/GMT+12\"\tfallback\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lat) + ", " + c.lon);
    const ToolRun run = Tool({"lookup", db, c.lat, c.lon});
    EXPECT_EQ(run.status, 0) << run.err;
    // Answers alone on standard output; the module's open note on stderr.
    EXPECT_EQ(run.out.rfind(c.line + "safezone\t", 0), 0u) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - 9), " degrees\n") << run.out;
    EXPECT_NE(run.err.find(" , open file : " + db), std::string::npos) << run.err;
  }
}

TEST_F(ZdtoolCli, NewlineDelimitedInputBuildsTheSameFile) {
  const std::string a = BuildFixture("tiny_zones.geojson", "a.bin");
  const std::string b = BuildFixture("tiny_zones.ndjson", "b.bin");
  EXPECT_FALSE(Slurp(a).empty());
  EXPECT_EQ(Slurp(a), Slurp(b));
}

TEST_F(ZdtoolCli, InfoAndVerify) {
  const std::string db = BuildFixture("tiny_zones.geojson", "tiny.bin");
  const ToolRun info = Tool({"info", db});
  EXPECT_EQ(info.status, 0);
  for (const char* line :
       {"version: 3\n", "precision: 21\n", "  1: name\n", "notice: tiny test zones\n",
        "index entries: 5\n", "zones: 3\n", "structure: valid\n", "digest: valid",
        "units: latitude 8.58306885e-05 degrees, longitude 0.000171661377 degrees\n"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << " in\n" << info.out;
  }
  EXPECT_EQ(Tool({"verify", db}).status, 0);

  std::string bytes = Slurp(db);
  std::ofstream(Path("digest.bin"), std::ios::binary)
      << bytes.substr(0, bytes.size() - 1) << static_cast<char>(bytes.back() ^ 1);
  std::ofstream(Path("cut.bin"), std::ios::binary) << bytes.substr(0, bytes.size() - 1);
  const ToolRun digest = Tool({"verify", Path("digest.bin")});
  EXPECT_EQ(digest.status, 4);
  EXPECT_NE(digest.err.find("digest"), std::string::npos) << digest.err;
  EXPECT_EQ(Tool({"verify", Path("cut.bin")}).status, 3);
  EXPECT_NE(Tool({"info", Path("digest.bin")}).out.find("digest: INVALID"), std::string::npos);
}

TEST_F(ZdtoolCli, ErrorsAreOneLineAndLeaveNoOutput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string out = Path("out.bin");
  const std::vector<Case> cases = {
      {{"build", kFixtures + "/broken.geojson", out}, 1, "invalid JSON"},
      {{"build", Path("absent.geojson"), out}, 1, "cannot open"},
      {{"build", kFixtures + "/tiny_zones.geojson", out, "--id-property", "zone"},
       1,
       "\"zone\" is missing"},
      {{"build", kFixtures + "/tiny_zones.geojson", out, "--precision", "32"}, 2, "--precision"},
      {{"build", kFixtures + "/tiny_zones.geojson"}, 2, "input and an output"},
      {{"build", kFixtures + "/tiny_zones.geojson", out, "--colour"}, 2, "--colour"},
      {{"lookup", Path("absent.bin"), "1", "2"}, 1, "cannot open"},
      {{"lookup", kFixtures + "/tiny_zones.geojson", "north", "2"}, 2, "latitude 'north'"},
      {{"verify", Path("absent.bin")}, 1, "cannot open"},
      {{"frobnicate"}, 2, "unknown command"},
      {{}, 2, "no command"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const ToolRun run = Tool(c.args);
    EXPECT_EQ(run.status, c.status);
    // One error line; before it at most the zone module's open note.
    std::string err = run.err;
    if (err.find(" , open file : ") != std::string::npos) err = err.substr(err.find('\n') + 1);
    EXPECT_EQ(err.rfind("zdtool: ", 0), 0u) << run.err;
    EXPECT_NE(err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "output left behind";
  }
}

}  // namespace
