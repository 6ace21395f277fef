// The conventions every command-line tool of the tree keeps, checked on each
// of them as a user runs them: --help, --version, usage errors, failures that
// name their cause, and the rules for the file at an output path.
#include <dirent.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/output_file.h"
#include "common/point_input.h"
#include "tool_run.h"

namespace {

using tooltest::Lines;

using tooltest::RunTool;
using tooltest::Scratch;
using tooltest::Slurp;
using tooltest::Spit;

// Runs the tools as child processes through RunTool and compares exit status, standard output and
// standard error with tables of cases. Commands() feeds the checks on help, reference page and
// version, while the OutputPath fixture puts the writing commands through the same output-path
// situations. The last tests exercise the runner, the output file class and the coordinate parser.
// The paths come from macros the build defines. kFixture is composed from kSource, so kSource must
// stay above it: namespace-scope objects of one file are initialised top to bottom.
const std::string kZdtool = ZDTOOL_PATH;
const std::string kIconpack = ICONPACK_PATH;
const std::string kTzdemo = TZDEMO_PATH;
const std::string kLibrary = LIBRARY_PATH;
const std::string kSource = SOURCE_DIR;
const std::string kFixture = kSource + "/tests/zonedb/fixtures/tiny_zones.geojson";
const std::string kVersion = PROJECT_VERSION_TEXT;

struct Command {
  std::vector<std::string> args;  // program and subcommand
  std::string name;               // what --version names
  // Texts that --help must contain, matched as plain substrings. Besides options they include
  // subcommands, stated defaults and table entries such as "  3  ", whose spaces keep a stray
  // digit from matching.
  std::vector<std::string> options;
};

const std::vector<Command>& Commands() {
  // Built on the first call and kept for the whole process. A row added here is at once held to
  // the help, reference page and version tests, so its help text must also go into docs/tools.md.
  static const std::vector<Command> commands = {
      {{kZdtool},
       "zdtool",
       {"--help", "--version", "build", "info", "lookup", "verify", "index", "zones"}},
      {{kZdtool, "build"},
       "zdtool",
       {"--id-property", "--fields", "--notice", "--precision", "--db-version", "--table-type",
        "--allow-empty", "--quiet", "--help", "--version", "(default: tzid)"}},
      {{kZdtool, "info"}, "zdtool", {"--help", "--version"}},
      {{kZdtool, "lookup"},
       "zdtool",
       {"--json", "-j, --jobs N", "--index FILE", "--no-index", "--help", "--version",
        "(default: DB.idx", "(default: the number of", "--csv", "--tsv", "--delimiter C",
        "--lat COLUMN", "--lon COLUMN", "(default: the one named lat", "--codes", "--safezone",
        "--nearest KM", "--quiet", "--verbose"}},
      {{kZdtool, "verify"}, "zdtool", {"--help", "--version", "  3  ", "  4  "}},
      {{kZdtool, "index"}, "zdtool", {"--help", "--version", "(default: DB.idx; '-':"}},
      {{kZdtool, "zones"}, "zdtool", {"--verbose", "--help", "--version"}},
      {{kIconpack}, "iconpack", {"pack", "unpack", "--help", "--version"}},
      {{kTzdemo}, "tzdemo", {"--name NAME", "--help", "--version", "FILE|-"}},
      {{kSource + "/tools/worlddb/build-world-db"}, "build-world-db", {"--help", "--version"}},
      {{kSource + "/tools/worlddb/check-zone1970"}, "check-zone1970", {"--help", "--version"}},
      {{kSource + "/tools/worlddb/check-cities"}, "check-cities", {"--help", "--version"}},
      {{kSource + "/scripts/demo"},
       "scripts/demo",
       {"--no-build", "--help", "--version", "FILE|-"}},
  };
  return commands;
}

// Makes a short label for failure traces by keeping what follows the last slash of each argument:
// {"/b/zdtool", "info"} gives "zdtool info ". Without a slash rfind returns npos, and npos + 1
// wraps to 0, so the argument is kept whole.
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += arg.substr(arg.rfind('/') + 1) + " ";
  return text;
}

// Takes `args` by value, so the shared rows of Commands() are not changed by the appended
// arguments.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(ToolConventions, HelpGoesToStandardOutputWithEveryOption) {
  for (const Command& c : Commands()) {
    SCOPED_TRACE(Joined(c.args));
    const tooltest::Run help = RunTool(With(c.args, {"--help"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
    // test.
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    for (const std::string& option : c.options) {
      EXPECT_NE(help.out.find(option), std::string::npos) << option << " not in\n" << help.out;
    }
  }
  // "zdtool help COMMAND" is the command's --help.
  for (const char* command : {"build", "info", "lookup", "verify", "index", "zones"}) {
    EXPECT_EQ(RunTool({kZdtool, "help", command}).out, RunTool({kZdtool, command, "--help"}).out);
  }
}

// The reference page shows each --help text as the tool prints it.
TEST(ToolConventions, ReferencePageHoldsEveryHelpText) {
  const std::string page = Slurp(kSource + "/docs/tools.md");
  // Slurp returns an empty string for a file it cannot open. Stopping here gives one clear failure
  // instead of one for each command.
  ASSERT_FALSE(page.empty());
  for (const Command& c : Commands()) {
    SCOPED_TRACE(Joined(c.args));
    const std::string help = RunTool(With(c.args, {"--help"})).out;
    // The needle includes both code fences, so the help text must fill its block exactly: a line
    // too many at either end of the block fails as well as a changed one.
    EXPECT_NE(page.find("```text\n" + help + "```\n"), std::string::npos)
        << "docs/tools.md lacks this help text (or an older one is there):\n"
        << help;
  }
}

TEST(ToolConventions, VersionIsTheProjectVersion) {
  ASSERT_FALSE(kVersion.empty());
  for (const Command& c : Commands()) {
    SCOPED_TRACE(Joined(c.args));
    const tooltest::Run run = RunTool(With(c.args, {"--version"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The whole output is compared, so a subcommand must print the name of its program: "zdtool
    // build --version" starts with "zdtool (", not "zdtool build (".
    EXPECT_EQ(run.out, c.name + " (zelk_servers) " + kVersion + "\n");
  }
}

TEST(ToolConventions, UsageErrorsAreOneLineWithAHintAndExit2) {
  const std::string worlddb = kSource + "/tools/worlddb/";
  // Files such as "db" and "a" need not exist. A missing file is status 1, as the next test shows,
  // so these rows also require a tool to judge its arguments before it opens anything. Several
  // rows sit just past a limit, for example latitude 91.
  const std::vector<std::vector<std::string>> cases = {
      {kZdtool},
      {kZdtool, "--bogus"},
      {kZdtool, "frobnicate"},
      {kZdtool, "build", kFixture},
      {kZdtool, "build", kFixture, "/tmp/x.bin", "--bogus"},
      {kZdtool, "build", kFixture, "/tmp/x.bin", "--precision", "32"},
      {kZdtool, "build", kFixture, "/tmp/x.bin", "--precision"},
      {kZdtool, "info"},
      {kZdtool, "info", "a", "b"},
      {kZdtool, "info", "--bogus", "a"},
      {kZdtool, "lookup"},
      {kZdtool, "lookup", "db", "91", "0"},
      {kZdtool, "lookup", "db", "1", "nan"},
      {kZdtool, "lookup", "db", "1", "2", "3", "4"},
      {kZdtool, "lookup", "-", "-"},
      {kZdtool, "lookup", "db", "--bogus"},
      {kZdtool, "lookup", "db", "1", "2", "--index"},
      {kZdtool, "lookup", "db", "1", "2", "--index="},
      {kZdtool, "lookup", "db", "--no-index", "--index", "db.idx"},
      {kZdtool, "lookup", "db", "-j", "0"},
      {kZdtool, "lookup", "db", "--jobs=257"},
      {kZdtool, "lookup", "db", "--jobs", "two"},
      {kZdtool, "lookup", "db", "-j"},
      {kZdtool, "lookup", "db", "--lat", "y"},
      {kZdtool, "lookup", "db", "--csv", "1", "2"},
      {kZdtool, "lookup", "db", "--csv", "--tsv"},
      {kZdtool, "lookup", "db", "--delimiter", ";", "--csv"},
      {kZdtool, "lookup", "db", "--delimiter", "\""},
      {kZdtool, "lookup", "db", "--delimiter", "ab"},
      {kZdtool, "lookup", "db", "--delimiter="},
      {kZdtool, "lookup", "db", "--nearest", "0"},
      {kZdtool, "lookup", "db", "--nearest", "-5"},
      {kZdtool, "lookup", "db", "--nearest", "20016"},
      {kZdtool, "lookup", "db", "--nearest", "far"},
      {kZdtool, "lookup", "db", "--nearest"},
      {kZdtool, "lookup", "db", "--quiet", "--verbose"},
      {kZdtool, "zones"},
      {kZdtool, "zones", "a", "b"},
      {kZdtool, "zones", "db", "--quiet"},
      {kZdtool, "index", "-"},
      {kZdtool, "verify"},
      {kIconpack},
      {kIconpack, "--bogus"},
      {kIconpack, "squash", "a", "b"},
      {kIconpack, "pack", "a"},
      {kTzdemo},
      {kTzdemo, "--bogus"},
      {kTzdemo, kLibrary, "1", "2", "3"},
      {kTzdemo, kLibrary, "100", "0"},
      {kTzdemo, "--name"},
      {kSource + "/scripts/demo", "--bogus"},
      {worlddb + "build-world-db"},
      {worlddb + "build-world-db", "--bogus"},
      {worlddb + "check-zone1970", kZdtool},
      {worlddb + "check-cities", "--bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Joined(args));
    const tooltest::Run run = RunTool(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // Lines counts newline characters, so exactly one means that the message ends its line and
    // that the hint checked below stands on that same line.
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(" --help')"), std::string::npos) << run.err;
  }
}

TEST(ToolConventions, FailuresExit1AndNameTheCause) {
  Scratch dir;
  mkdir(dir.File("folder").c_str(), 0755);
  // Readable but no zone database, which separates "cannot open" from "opened and rejected".
  Spit(dir.File("junk.bin"), std::string(100, 'x'));
  const std::string missing = dir.File("missing");
  const std::string folder = dir.File("folder");
  struct Case {
    std::vector<std::string> args;
    std::string cause;
  };
  // The rows only hold paths; tiny.bin itself is built after the table and before the loop. The
  // rows that pair it with a bad points file need a good database, or the error would be about the
  // database instead.
  const std::vector<Case> cases = {
      {{kZdtool, "info", missing}, "No such file or directory"},
      {{kZdtool, "info", folder}, "is a directory"},
      {{kZdtool, "verify", folder}, "is a directory"},
      {{kZdtool, "lookup", missing, "1", "2"}, "No such file or directory"},
      {{kZdtool, "lookup", folder, "1", "2"}, "is a directory"},
      {{kZdtool, "lookup", "/dev/null", "1", "2"}, "is a character device"},
      {{kZdtool, "lookup", dir.File("junk.bin"), "1", "2"}, "is not a zone database"},
      {{kZdtool, "lookup", dir.File("tiny.bin"), missing}, "No such file or directory"},
      {{kZdtool, "lookup", dir.File("tiny.bin"), folder}, "is a directory"},
      {{kZdtool, "lookup", dir.File("tiny.bin"), folder, "--csv"}, "is a directory"},
      {{kZdtool, "zones", missing}, "No such file or directory"},
      {{kZdtool, "zones", dir.File("junk.bin")}, "is not a zone database"},
      {{kZdtool, "build", missing, dir.File("out")}, "No such file or directory"},
      {{kZdtool, "build", folder, dir.File("out")}, "is a directory"},
      {{kIconpack, "pack", missing, dir.File("out")}, "No such file or directory"},
      {{kIconpack, "pack", folder, dir.File("out")}, "is a directory"},
      {{kTzdemo, missing}, "No such file or directory"},
      {{kTzdemo, kLibrary, missing}, "No such file or directory"},
  };
  ASSERT_EQ(RunTool({kZdtool, "build", kFixture, dir.File("tiny.bin"), "--quiet"}).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const tooltest::Run run = RunTool(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
    // The error is the last line; before it at most the zone module's note.
    const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    // `last` was cut by searching back from size - 2, which steps over the final newline. For
    // "note\nerror\n", 11 characters, the search finds the newline at 4 and `last` is "error\n".
    // With a single line nothing is found and npos + 1 = 0 keeps the whole text.
    EXPECT_NE(last.find(c.cause), std::string::npos) << run.err;
  }
  // "out" is absent: the failed build and pack runs left neither an output nor a temporary file.
  // Names() sorts, so this list must be in sorted order.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"folder", "junk.bin", "tiny.bin"}));
}

// Output that cannot be written is a failure, not a silent loss: with
// standard output on a full device each command that writes there exits 1
// with one error line, the last on standard error; before it come at most
// the notes the command writes anyway (the zone module's open line).
TEST(ToolConventions, AFullStandardOutputIsOneErrorAndExit1) {
  Scratch dir;
  const std::string db = dir.File("tiny.bin"), icon = dir.File("tiny.icon");
  // The inputs are made with ordinary output files first, so that in the loop a full standard
  // output is the only thing that can go wrong.
  ASSERT_EQ(RunTool({kZdtool, "build", kFixture, db, "--quiet"}).status, 0);
  ASSERT_EQ(RunTool({kIconpack, "pack", kFixture, icon}).status, 0);
  Spit(dir.File("points.txt"), "2 5\n5 5\n");
  const std::string worlddb = kSource + "/tools/worlddb/";
  struct Case {
    std::vector<std::string> args;
    // Given on standard input, for the rows that read "-" and for the lookup that names no points
    // file.
    std::string input;
  };
  const std::vector<Case> cases = {
      {{kZdtool, "--help"}, ""},
      {{kZdtool, "--version"}, ""},
      {{kZdtool, "help", "lookup"}, ""},
      {{kZdtool, "info", "--help"}, ""},
      {{kZdtool, "info", db}, ""},
      {{kZdtool, "verify", db}, ""},
      {{kZdtool, "verify", "-"}, Slurp(db)},
      {{kZdtool, "lookup", db, "2", "5"}, ""},
      {{kZdtool, "lookup", db, "2", "5", "--json"}, ""},
      {{kZdtool, "lookup", db, dir.File("points.txt"), "-j", "1"}, ""},
      {{kZdtool, "lookup", db, "-j", "4"}, "2 5\n5 5\n"},
      {{kZdtool, "index", db, "-"}, ""},
      {{kZdtool, "build", kFixture, "-", "--quiet"}, ""},
      {{kIconpack, "--help"}, ""},
      {{kIconpack, "--version"}, ""},
      {{kIconpack, "pack", kFixture, "-"}, ""},
      {{kIconpack, "unpack", icon, "-"}, ""},
      {{kTzdemo, "--help"}, ""},
      {{kTzdemo, "--version"}, ""},
      {{worlddb + "build-world-db", "--help"}, ""},
      {{worlddb + "check-zone1970", "--version"}, ""},
      {{worlddb + "check-cities", "--help"}, ""},
      {{kSource + "/scripts/demo", "--help"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    // With sh -c the first argument after the script becomes $0 and the rest "$@", so the tool's
    // words pass through without a second round of quoting. The inner redirection replaces the
    // capture file RunTool set up, and exec makes the status the tool's own. Writes to /dev/full
    // fail with ENOSPC.
    std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const tooltest::Run run = RunTool(args, c.input);
    EXPECT_EQ(run.status, 1) << run.err;
    std::vector<std::string> errors;
    // Splits standard error at newlines. Text after the last newline is not collected, so an error
    // line without its newline counts as missing.
    for (size_t at = 0, end; (end = run.err.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = run.err.substr(at, end - at);
      if (line.find(" , open file : ") == std::string::npos) errors.push_back(line);
    }
    EXPECT_EQ(errors.size(), 1u) << run.err;
    // The checks below index errors[0], which does not exist when no error was found.
    if (errors.size() != 1) continue;
    EXPECT_NE(errors[0].find("No space left on device"), std::string::npos) << run.err;
    // Compares the tail of standard error, the length of the error plus its newline, so a note
    // printed after the error fails here.
    EXPECT_EQ(run.err.substr(run.err.size() - errors[0].size() - 1), errors[0] + "\n");
  }
  // A command that writes nothing there does not fail for a closed standard
  // output.
  const tooltest::Run closed = RunTool(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", kZdtool, "build", kFixture, db, "--quiet"});
  // A newly opened file takes the lowest free descriptor, so with 1 closed one of the tool's own
  // files may land there. The run must still succeed and stay silent.
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.err, "");
}

// The world database script refuses a world.bin that is not a file before
// it installs or builds anything, and follows a link to one.
TEST(ToolConventions, BuildWorldDbRefusesWhatIsNotAFile) {
  Scratch dir;
  ASSERT_EQ(system(("mkdir -p " + tooltest::Quote(dir.File("build/bin")) + " " +
                    tooltest::Quote(dir.File("build/worlddb")))
                       .c_str()),
            0);
  // Puts the built zdtool at bin/zdtool of the scratch build directory, the directory that is
  // passed to the script below.
  ASSERT_EQ(symlink(kZdtool.c_str(), dir.File("build/bin/zdtool").c_str()), 0);
  const std::string world = dir.File("build/worlddb/world.bin");
  const std::string script = kSource + "/tools/worlddb/build-world-db";
  for (bool viaLink : {false, true}) {
    SCOPED_TRACE(viaLink ? "a link to a FIFO" : "a FIFO");
    // Without a link world.bin is the FIFO itself. With one, the FIFO is "elsewhere" and world.bin
    // points to it.
    const std::string fifo = viaLink ? dir.File("elsewhere") : world;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    if (viaLink) {
      ASSERT_EQ(symlink(fifo.c_str(), world.c_str()), 0);
    }
    // Opening a FIFO with no process at its other end blocks. The timeout turns such a hang into
    // status 124, which the check for 1 then reports.
    const tooltest::Run run = RunTool({script, dir.File("build")}, "", "timeout 20");
    EXPECT_EQ(run.status, 1) << run.err;
    // The message must name the FIFO, so in the link case it gives the target and not world.bin.
    EXPECT_NE(run.err.find(fifo + " is not a regular file (fifo); it is not replaced"),
              std::string::npos)
        << run.err;
    struct stat st;
    // stat follows links, so one check serves both rounds: the FIFO is still there and world.bin
    // still leads to it.
    ASSERT_EQ(stat(world.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Clears both names for the next round. In the round without a link they are the same path,
    // and the second unlink finds nothing to do.
    unlink(world.c_str());
    unlink(fifo.c_str());
  }
}

// ---------------------------------------------------------------------------
// The file at an output path.

struct Writer {
  std::string name;
  std::vector<std::string> args;  // "OUT" stands for the output path
  // Returns a copy, so one Writer can be used with many paths. Only an argument that equals "OUT"
  // is replaced; a longer path containing those letters is left alone.
  std::vector<std::string> Args(const std::string& out) const {
    std::vector<std::string> all = args;
    for (std::string& arg : all)
      if (arg == "OUT") arg = out;
    return all;
  }
};

// A GeoJSON text whose database is some tens of kilobytes.
std::string ManyZones() {
  std::string text = "{\"type\":\"FeatureCollection\",\"features\":[";
  for (int i = 0; i < 400; ++i) {
    // Lays the boxes out in 40 columns and 10 rows: i = 41 gives lon -162 and lat -48. The steps
    // of 8 and 12 degrees exceed the box size of 5.123 by 7.77, so no two zones overlap, and the
    // last box ends at 147.123, 55.77, within the valid ranges. The first corner is written again
    // at the end because a GeoJSON ring must be closed.
    const double lon = -170 + (i % 40) * 8, lat = -60 + (i / 40) * 12;
    char feature[512];
    snprintf(feature, sizeof(feature),
             "%s{\"type\":\"Feature\",\"properties\":{\"tzid\":\"Zone/N%d\"},\"geometry\":{"
             "\"type\":\"Polygon\",\"coordinates\":[[[%g,%g],[%g,%g],[%g,%g],[%g,%g],[%g,%g]]]}}",
             i ? "," : "", i, lon, lat, lon + 5.123, lat, lon + 5.123, lat + 7.77, lon, lat + 7.77,
             lon, lat);
    text += feature;
  }
  return text + "]}";
}

// Each test gets a fresh scratch directory holding the inputs, the list of writing commands, and a
// snapshot of the input names. Extra() subtracts that snapshot, so a test can state exactly what a
// run left behind, stray temporary files included.
class OutputPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the directory could not be made its path is empty, and File("image") would be "/image".
    // The fatal failure keeps the test body from running at all.
    ASSERT_FALSE(dir.path().empty());
    Spit(dir.File("zones.geojson"), ManyZones());
    std::string image(60000, '\0');
    // The fixed seed gives the same image in each run. Random bytes hardly compress, so the
    // outputs stay large enough for the tests that compare sizes or cut a write short.
    std::mt19937 random(7);
    for (char& c : image) c = static_cast<char>(random());
    Spit(dir.File("image"), image);
    ASSERT_EQ(RunTool({kIconpack, "pack", dir.File("image"), dir.File("icon")}).status, 0);
    writers = {
        {"zdtool build", {kZdtool, "build", dir.File("zones.geojson"), "OUT", "--quiet"}},
        {"iconpack pack", {kIconpack, "pack", dir.File("image"), "OUT"}},
        {"iconpack unpack", {kIconpack, "unpack", dir.File("icon"), "OUT"}},
    };
    // Must follow the last input made: whatever appears later is reported by Extra().
    inputs = dir.Names();
  }

  // The names in the scratch directory besides the inputs.
  std::vector<std::string> Extra() const {
    // Keeps the sorted order of Names(), so tests compare it with a sorted list.
    std::vector<std::string> extra;
    for (const std::string& name : dir.Names()) {
      bool input = false;
      for (const std::string& in : inputs) input = input || in == name;
      if (!input) extra.push_back(name);
    }
    return extra;
  }

  Scratch dir;
  std::vector<Writer> writers;
  std::vector<std::string> inputs;
};

TEST_F(OutputPath, OnlyARegularFileIsReplaced) {
  struct Kind {
    std::string name;
    std::string says;
    // A plain function pointer, so the lambdas in the table must capture nothing. It returns
    // false, with errno set, when the node cannot be made.
    bool (*make)(const std::string& path);
  };
  const std::vector<Kind> kinds = {
      {"directory", "is a directory",
       [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }},
      {"FIFO", "is a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }},
      {"socket", "is a socket",
       [](const std::string& p) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The address was zeroed and at most size - 1 bytes are copied, so the path stays
         // terminated.
         strncpy(address.sun_path, p.c_str(), sizeof(address.sun_path) - 1);
         const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
         // Closing the descriptor does not remove the name that bind created; the socket node
         // stays for the tool to meet.
         close(fd);
         return bound;
       }},
      // The null device's numbers, made here rather than risking /dev/null.
      {"character device", "is a character device",
       [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
  };
  for (const Writer& w : writers) {
    for (const Kind& k : kinds) {
      for (bool viaLink : {false, true}) {
        SCOPED_TRACE(w.name + " onto a " + k.name + (viaLink ? " through a link" : ""));
        const std::string node = dir.File("node");
        // Making a device node needs privilege on Linux, so an ordinary user gets a failure for
        // that kind, and the loop goes on with the others.
        if (!k.make(node)) {
          ADD_FAILURE() << "cannot make a " << k.name << ": " << strerror(errno);
          continue;
        }
        struct stat before;
        ASSERT_EQ(lstat(node.c_str(), &before), 0);
        if (viaLink) {
          // The relative target is resolved from the link's own directory, so it means the node
          // beside it.
          ASSERT_EQ(symlink("node", dir.File("link").c_str()), 0);
        }
        const std::string out = viaLink ? dir.File("link") : node;
        // A tool that opened the FIFO would wait for a reader for ever.
        const tooltest::Run run = RunTool(w.Args(out), "", "timeout 20");
        // A run ended by the timeout would show status 124, so 1 means that the tool itself
        // refused.
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        // The message must hold the path as the user gave it: the link's name when there is a
        // link, not its target.
        EXPECT_NE(run.err.find(out), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(k.says), std::string::npos) << run.err;
        struct stat after;
        ASSERT_EQ(lstat(node.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // The same inode as well as the same mode shows that the node was left alone, not removed
        // and made again.
        EXPECT_EQ(after.st_ino, before.st_ino);
        std::vector<std::string> expected = {"node"};
        // "link" sorts before "node", the order in which Extra() returns them.
        if (viaLink) expected.insert(expected.begin(), "link");
        EXPECT_EQ(Extra(), expected);
        // rm -rf handles the directory kind as well as the others, and stays quiet about the link
        // in rounds that made none.
        system(
            ("rm -rf " + tooltest::Quote(node) + " " + tooltest::Quote(dir.File("link"))).c_str());
      }
    }
  }
}

TEST_F(OutputPath, ALinkIsFollowedAndItsTargetReplaced) {
  mkdir(dir.File("sub").c_str(), 0755);
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    // chain -> sub/link -> ../real (relative links, resolved from their own
    // directories), real an existing file with its own mode.
    Spit(dir.File("real"), "old");
    chmod(dir.File("real").c_str(), 0640);
    // Root can keep another user's file theirs.
    const bool root = geteuid() == 0;
    if (root) {
      ASSERT_EQ(chown(dir.File("real").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(symlink("../real", dir.File("sub/link").c_str()), 0);
    ASSERT_EQ(symlink("sub/link", dir.File("chain").c_str()), 0);
    const tooltest::Run run = RunTool(w.Args(dir.File("chain")));
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat st;
    // lstat looks at the link itself. A tool that renamed its result over "chain" would leave a
    // regular file here.
    ASSERT_EQ(lstat(dir.File("chain").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(dir.File("sub/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(dir.File("real").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The replacement must take over the mode of the file it replaces, 0640, and not one derived
    // from the umask.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
    // The old content was 3 bytes, so the size shows that new output arrived at the end of the
    // chain.
    EXPECT_GT(st.st_size, 1000);
    EXPECT_EQ(Extra(), (std::vector<std::string>{"chain", "real", "sub"}));
    // symlink fails when its name exists, so the next writer needs these names free.
    unlink(dir.File("chain").c_str());
    unlink(dir.File("sub/link").c_str());
    unlink(dir.File("real").c_str());

    // A dangling link gets its target made.
    ASSERT_EQ(symlink("made", dir.File("dangling").c_str()), 0);
    EXPECT_EQ(RunTool(w.Args(dir.File("dangling"))).status, 0);
    ASSERT_EQ(lstat(dir.File("made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink(dir.File("dangling").c_str());
    unlink(dir.File("made").c_str());
  }
}

TEST_F(OutputPath, AnUnwritableDirectoryIsNamed) {
  // Root writes anywhere: the tools then run as nobody.
  const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
  // mkdtemp makes the directory with mode 0700. Without this and the 0644 on the inputs, the tools
  // running under another user could not reach their input and would fail for the wrong reason.
  chmod(dir.path().c_str(), 0755);
  for (const std::string& name : inputs) chmod(dir.File(name).c_str(), 0644);
  const std::string locked = dir.File("locked");
  // Mode 0555 allows listing and entering but not creating a name, so the output file cannot be
  // made there.
  mkdir(locked.c_str(), 0555);
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    const tooltest::Run run = RunTool(w.Args(locked + "/out"), "", as);
    EXPECT_EQ(run.status, 1) << run.err;
    // The error must name the directory, where the permission is lacking. The check below keeps
    // the name of the temporary file, which the user never chose, out of the message.
    EXPECT_NE(run.err.find("directory " + locked + ": Permission denied"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(".tmp-"), std::string::npos) << run.err;
  }
  DIR* d = opendir(locked.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (readdir(d) != nullptr) ++entries;
  closedir(d);
  EXPECT_EQ(entries, 2);  // . and ..
}

TEST_F(OutputPath, AWriteCutShortLeavesNoTemporaryFile) {
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    Spit(dir.File("out"), "old");
    // 8 blocks: a few kilobytes, less than each output.
    const tooltest::Run run = RunTool(w.Args(dir.File("out")), "", "ulimit -f 8;");
    EXPECT_EQ(run.status, 1) << run.err;
    // Going past the file size limit raises SIGXFSZ, which by default kills the process. No signal
    // and status 1 mean that the tool outlived it, saw the write fail and reported the error
    // itself.
    EXPECT_EQ(run.signal, 0);
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    // The old bytes must survive a failed write, so the output may take the place of the file only
    // once it is complete.
    EXPECT_EQ(Slurp(dir.File("out")), "old");
    EXPECT_EQ(Extra(), std::vector<std::string>{"out"});
  }
}

TEST_F(OutputPath, DashIsStandardOutput) {
  const tooltest::Run packed = RunTool({kIconpack, "pack", "-", "-"}, "some image bytes");
  EXPECT_EQ(packed.status, 0) << packed.err;
  // Feeds the captured bytes straight back. std::string holds zero bytes as well, so binary output
  // survives the trip through RunTool.
  const tooltest::Run unpacked = RunTool({kIconpack, "unpack", "-", "-"}, packed.out);
  EXPECT_EQ(unpacked.out, "some image bytes");

  const tooltest::Run built = RunTool({kZdtool, "build", "-", "-", "--quiet"}, Slurp(kFixture));
  EXPECT_EQ(built.status, 0) << built.err;
  Spit(dir.File("file.bin"), "");
  ASSERT_EQ(RunTool({kZdtool, "build", kFixture, dir.File("file.bin"), "--quiet"}).status, 0);
  // Byte for byte equality means that the database cannot depend on the input's name, the output's
  // name or the time of the build.
  EXPECT_EQ(built.out, Slurp(dir.File("file.bin")));
  EXPECT_EQ(RunTool({kZdtool, "verify", "-"}, built.out).out, "standard input: valid\n");

  // A database through a FIFO is read whole, whether its writer opens it
  // before zdtool does or comes later: zdtool waits for a writer, as cat
  // does, then reads to its end.
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  const std::string writer =
      "cat " + tooltest::Quote(dir.File("file.bin")) + " >" + tooltest::Quote(dir.File("pipe"));
  // The prefix starts the writer in the background of the same shell. In the first form cat blocks
  // opening the FIFO until zdtool opens it; in the second zdtool is likely there first and waits
  // about 0.3 seconds.
  for (const std::string& prefix : {writer + " &", "(sleep 0.3; " + writer + ") &"}) {
    SCOPED_TRACE(prefix);
    const tooltest::Run piped =
        RunTool({kZdtool, "lookup", dir.File("pipe"), "2", "5"}, "", prefix);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.rfind("Test/Square\tIn zone\n", 0), 0u) << piped.out;
  }
}

// Whether process `pid` is gone (or only a zombie waiting for its reaper),
// waiting up to two seconds for the kill to take.
bool ProcessGone(pid_t pid) {
  // 200 rounds of 10 milliseconds make the two seconds.
  for (int i = 0; i < 200; ++i) {
    const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    // The stat line looks like "123 (sleep) Z ...". The last ')' is taken because a program name
    // may itself contain parentheses; the state letter follows it. An empty text means that the
    // process has no entry any more.
    const size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0))
      return true;
    usleep(10000);
  }
  return false;
}

// A run that outlasts its bound is killed with what it started and fails the
// test; what a run that ends leaves in the background is killed too, so that
// nothing keeps the suite's output open.
TEST(RunToolBound, NothingARunStartedOutlivesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    bool outlastsBound;
  };
  const Case cases[] = {
      {"stuck", {"sleep", "60"}, true},
      {"ends, a job left behind", {"true"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    // The inner shell writes its own pid and then becomes sleep by exec, which keeps the pid, so
    // the file names the process that must die. The sleep of 0.2 seconds gives it time to write
    // before the main command runs.
    const std::string job =
        "sh -c 'echo $$ >" + tooltest::Quote(dir.File("job")) + "; exec sleep 60' & sleep 0.2;";
    // Set before RunTool and cleared after it, so that the short bound applies to this run and not
    // to later tests.
    setenv("ZELK_TEST_CHILD_SECONDS", "1", 1);
    tooltest::Run run;
    if (c.outlastsBound) {
      // RunTool reports the overrun as a test failure. The macro catches it and passes only if
      // there is exactly one and it contains "was killed".
      EXPECT_NONFATAL_FAILURE(run = RunTool(c.command, "", job), "was killed");
    } else {
      run = RunTool(c.command, "", job);
      EXPECT_EQ(run.status, 0) << run.err;
    }
    unsetenv("ZELK_TEST_CHILD_SECONDS");
    // atoi gives 0 for an empty file. That must stop the test: /proc/0/stat does not exist, so
    // ProcessGone would report success for a job that never started.
    const pid_t jobPid = atoi(Slurp(dir.File("job")).c_str());
    ASSERT_GT(jobPid, 0);
    EXPECT_TRUE(ProcessGone(jobPid));
  }
}

// A fatal signal in the middle of a write: the handler removes the temporary
// file, the process still dies of the signal, the old file stays.
TEST(OutputFile, ASignalMidWriteLeavesNoTemporaryFile) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signal));
    Scratch dir;
    Spit(dir.File("out"), "old");
    // The write runs in a child because the signal has to end a whole process. The child leaves
    // only by _exit or by the signal, so it never runs the destructor of the Scratch it shares
    // with the parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      childbound::DieWithParent();
      zelk::tool::OutputFile out;
      std::string error;
      const std::string half(100000, 'n');
      // The output is opened and partly written but never finished. Exit codes 3, 4 and 5 tell
      // which step went wrong and appear in the message of the WIFSIGNALED check.
      if (!out.Open(dir.File("out"), &error) || !out.Write(half.data(), half.size(), &error))
        _exit(3);
      // Proves that there is a temporary file to remove; otherwise the final check of the
      // directory would pass without testing the handler.
      if (access(out.temporaryPath().c_str(), F_OK) != 0) _exit(4);
      kill(getpid(), signal);
      _exit(5);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_TRUE(childbound::Wait(child, &status, "the writing child"));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    // The handler must let the signal take its normal effect after cleaning up: a parent shell has
    // to see a death by signal, not an ordinary exit.
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"out"});
    EXPECT_EQ(Slurp(dir.File("out")), "old");
  }
}

}  // namespace

// Coordinates are read as strtod reads them (the fast path must not change a
// value or let through what strtod refuses).
TEST(PointInput, CoordinatesReadAsStrtodReadsThem) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // The limit passed below is 90 and belongs to the range: "90" is accepted, "90.0000001" is not.
  // The long row of nines rounds to 90 as a double, so it is accepted too, and its expected value
  // is taken from strtod itself.
  const Case cases[] = {
      {"48.8566", true, 48.8566},
      {"-0.000001", true, -0.000001},
      {"+12.5", true, 12.5},
      {"1e1", true, 10},
      {"0x1p3", false, 0},  // strtod reads hexadecimal; the tools do not
      {"89.99999999999999999999", true, strtod("89.99999999999999999999", nullptr)},
      {"90", true, 90},
      {"90.0000001", false, 0},
      {"1e999", false, 0},
      {"12abc", false, 0},
      {"--1", false, 0},
      {"nan", false, 0},
      {".", false, 0},
  };
  for (const Case& c : cases) {
    // No accepted row expects -1, so a parser that returns true without storing a value is caught.
    double value = -1;
    std::string error;
    const bool ok = zelk::tool::ParseCoordinate(c.text, 90, "latitude", &value, &error);
    EXPECT_EQ(ok, c.ok) << c.text << ": " << error;
    if (c.ok) {
      // Exact comparison on purpose: a result one rounding step away from that of strtod must
      // fail.
      EXPECT_EQ(value, c.value) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}
