// zdtool from the command line: build the fixture, look points up one at a
// time and in batches, verify.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../tools/tool_run.h"
#include "common/point_input.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_index.h"
#include "zdtool/database_inspector.h"
#include "zdtool_cli_fixture.h"

namespace {

using namespace zdtooltest;

TEST_F(ZdtoolCli, BuildThenLookUp) {
  const std::string db = BuildFixture("tiny_zones.geojson", "tiny.bin");
  struct Case {
    const char* lat;
    const char* lon;
    std::string line;
    bool examined;  // a polygon was (a bounding box holds the point)
  };
  const std::vector<Case> cases = {
      {"2", "5", "Test/Square\tIn zone\n", true},
      {"5", "5", "Test/Island\tIn zone\n", true},     // in the Square's hole
      {"5", "4.2", "\"Etc/GMT\"\tfallback\n", true},  // hole, no island
      {"2.5", "22.5", "Test/Multi\tIn zone\n", true},
      {"2.5", "32.5", "Test/Multi\tIn zone\n", true},
      {"2.5", "27", "\"Etc/GMT-2\"\tfallback\n", false},  // between the Multi's boxes
      {"-40", "-100", "\"Etc/GMT+7\"\tfallback\n", false},
      {"90", "-180", "\"Etc/GMT+12\"\tfallback\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lat) + ", " + c.lon);
    const ToolRun run = Tool({"lookup", db, c.lat, c.lon});
    EXPECT_EQ(run.status, 0) << run.err;
    // Answers alone on standard output; nothing on standard error (the
    // module's open note only with --verbose).
    EXPECT_EQ(run.out.rfind(c.line + "safezone\t", 0), 0u) << run.out;
    const std::string safezone = run.out.substr(run.out.rfind('\t') + 1);
    if (c.examined) {
      EXPECT_EQ(safezone.substr(safezone.size() - 9), " degrees\n") << run.out;
      EXPECT_LT(strtod(safezone.c_str(), nullptr), 10) << run.out;
    } else {
      EXPECT_EQ(safezone, "none (no polygon examined)\n") << run.out;
    }
    EXPECT_EQ(run.err, "");
    const ToolRun verbose = Tool({"lookup", db, c.lat, c.lon, "--verbose"});
    EXPECT_EQ(verbose.out, run.out);
    // "zonedb.cpp LINE , open file : DB ", the one line on standard error.
    const std::string note = " , open file : " + db + " \n";
    EXPECT_EQ(verbose.err.rfind("zonedb.cpp ", 0), 0u) << verbose.err;
    EXPECT_EQ(verbose.err.find(note), verbose.err.size() - note.size()) << verbose.err;
    EXPECT_EQ(verbose.err.find('\n'), verbose.err.size() - 1) << verbose.err;
  }
}

TEST_F(ZdtoolCli, NewlineDelimitedInputBuildsTheSameFile) {
  const std::string a = BuildFixture("tiny_zones.geojson", "a.bin");
  const std::string b = BuildFixture("tiny_zones.ndjson", "b.bin");
  EXPECT_FALSE(Slurp(a).empty());
  // Compares every byte, so nothing that depends on the input's name or format may enter the
  // database.
  EXPECT_EQ(Slurp(a), Slurp(b));
}

TEST_F(ZdtoolCli, InfoAndVerify) {
  const std::string db = BuildFixture("tiny_zones.geojson", "tiny.bin");
  const ToolRun info = Tool({"info", db});
  EXPECT_EQ(info.status, 0);
  // Each text may stand anywhere in the output; their order is not checked. At precision 21 a unit
  // is 180 / 2^21 degrees of latitude and 360 / 2^21 of longitude. The safezone line follows from
  // the first: 2^32 * 180 / 2^21 = 180 * 2048 = 368640.
  for (const char* line :
       {"version: 3\n", "precision: 21\n", "  1: name\n", "notice: tiny test zones\n",
        "index entries: 5\n", "zones: 3\n", "structure: valid\n", "digest: valid",
        // 2^32 units at precision 21
        "safezone, no polygon examined: 368640 degrees\n",
        "units: latitude 8.58306885e-05 degrees, longitude 0.000171661377 degrees\n"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << " in\n" << info.out;
  }
  EXPECT_EQ(Tool({"verify", db}).status, 0);

  std::string bytes = Slurp(db);
  // Flips the lowest bit of the last byte and keeps the length, so verify must fail on the digest
  // (4) and not on the structure (3). The cast makes the stream write one byte, since the XOR
  // yields an int that would print as digits. The unnamed stream closes at the end of the
  // statement, before the tool reads the file.
  std::ofstream(Path("digest.bin"), std::ios::binary)
      << bytes.substr(0, bytes.size() - 1) << static_cast<char>(bytes.back() ^ 1);
  // One byte short: the damage is now to the structure, which has its own status.
  std::ofstream(Path("cut.bin"), std::ios::binary) << bytes.substr(0, bytes.size() - 1);
  const ToolRun digest = Tool({"verify", Path("digest.bin")});
  EXPECT_EQ(digest.status, 4);
  EXPECT_NE(digest.err.find("digest"), std::string::npos) << digest.err;
  EXPECT_EQ(Tool({"verify", Path("cut.bin")}).status, 3);
  // Unlike verify, info still prints its report for a database whose digest does not match, and
  // says so in it.
  EXPECT_NE(Tool({"info", Path("digest.bin")}).out.find("digest: INVALID"), std::string::npos);
}

// The index file beside the database (or where asked), which the database
// then attaches; nothing on standard output; usage errors and a directory in
// the way are refused without writing anything.
TEST_F(ZdtoolCli, IndexWritesAFileTheDatabaseAttaches) {
  const std::string db = BuildFixture("tiny_zones.geojson", "tiny.bin");
  const ToolRun beside = Tool({"index", db});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(beside.out, "");
  const ToolRun named = Tool({"index", db, Path("named.idx")});
  EXPECT_EQ(named.status, 0) << named.err;
  // With no output argument the index goes to the database path plus .idx. It must equal the
  // explicitly named one byte for byte, so the output's name does not enter the contents.
  EXPECT_FALSE(Slurp(db + ".idx").empty());
  EXPECT_EQ(Slurp(db + ".idx"), Slurp(Path("named.idx")));
  // Opened without an index, so the status below tells about named.idx alone and not about the
  // index beside the database. The handle has to be closed by hand.
  ZDDatabase* open = ZDOpenDatabaseUnindexed(db.c_str());
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(ZDAttachIndexFile(open, Path("named.idx").c_str()), ZDIndexStatus::Ok);
  ZDCloseDatabase(open);

  // A wrong number of arguments or an unknown option is a usage error, status 2; the runs further
  // down have a valid command line and fail on the files, status 1.
  EXPECT_EQ(Tool({"index"}).status, 2);
  EXPECT_EQ(Tool({"index", db, Path("a"), Path("b")}).status, 2);
  EXPECT_EQ(Tool({"index", "--bogus", db}).status, 2);
  ASSERT_EQ(mkdir(Path("dir.idx").c_str(), 0755), 0);
  const ToolRun inTheWay = Tool({"index", db, Path("dir.idx")});
  EXPECT_EQ(inTheWay.status, 1);
  EXPECT_NE(inTheWay.err.find("cannot write " + Path("dir.idx")), std::string::npos)
      << inTheWay.err;
  // An index file offered as the database must be refused, and other.idx must not receive any
  // bytes.
  const ToolRun notADatabase = Tool({"index", Path("named.idx"), Path("other.idx")});
  EXPECT_EQ(notADatabase.status, 1);
  EXPECT_TRUE(Slurp(Path("other.idx")).empty());
}

// The index file and its lock file are created as any new file of the
// user is, 0666 less the umask, so that a database shared by several users
// can share its index too; the file replaced takes the mode of the new one.
TEST_F(ZdtoolCli, IndexFilesFollowTheUmask) {
  const std::string db = BuildFixture("tiny_zones.geojson", "tiny.bin");
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {002, 0664}};
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask));
    const std::string out = Path("u" + std::to_string(c.umask) + ".idx");
    for (int write = 0; write < 2; ++write) {  // made, then replaced
      const mode_t saved = umask(c.umask);
      const ToolRun run = Tool({"index", db, out});
      umask(saved);
      ASSERT_EQ(run.status, 0) << run.err;
      struct stat st;
      ASSERT_EQ(stat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      ASSERT_EQ(stat((out + ".lock").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
  }
  // An old file of another mode is replaced by one of the umask's.
  ASSERT_EQ(chmod(Path("u18.idx").c_str(), 0600), 0);
  const mode_t saved = umask(022);
  EXPECT_EQ(Tool({"index", db, Path("u18.idx")}).status, 0);
  umask(saved);
  struct stat st;
  ASSERT_EQ(stat(Path("u18.idx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// What zdtool index cannot do is one line naming its cause (without the
// zone module's note); nothing is written anywhere.
TEST_F(ZdtoolCli, IndexFailuresAreOneLineWithTheCause) {
  const std::string db = BuildFixture("tiny_zones.geojson", "tiny.bin");
  tooltest::Spit(Path("empty.bin"), "");
  tooltest::Spit(Path("junk.bin"), std::string(100, 'j'));
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("elsewhere.idx", Path("link.idx").c_str()), 0);
  // Where OUT's lock file goes.
  ASSERT_EQ(mkfifo(Path("a.idx.lock").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(Path("b.idx.lock").c_str(), 0755), 0);
  ASSERT_EQ(symlink("elsewhere.lock", Path("c.idx.lock").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{Path("absent.bin")}, "cannot open " + Path("absent.bin") + ": No such file or directory"},
      {{Path("empty.bin")},
       Path("empty.bin") +
           " is not a zone database: the file is shorter than 21 bytes (see zdtool verify)"},
      {{Path("junk.bin")},
       Path("junk.bin") + " is not a zone database: the file does not start with PLB (see zdtool "
                          "verify)"},
      {{Path("dir")},
       "cannot open " + Path("dir") + ": it is a directory, not a zone database file"},
      {{db, Path("dir")}, "cannot write " + Path("dir") + ": it is a directory"},
      {{db, Path("fifo")}, "cannot write " + Path("fifo") + ": it is a FIFO"},
      {{db, Path("link.idx")}, "cannot write " + Path("link.idx") + ": it is a symbolic link"},
      {{db, Path("a.idx")},
       "cannot write " + Path("a.idx") + ": " + Path("a.idx.lock") + " is a FIFO, not a lock file"},
      {{db, Path("b.idx")},
       "cannot write " + Path("b.idx") + ": " + Path("b.idx.lock") +
           " is a directory, not a lock file"},
      {{db, Path("c.idx")},
       "cannot write " + Path("c.idx") + ": " + Path("c.idx.lock") +
           " is a symbolic link, not a lock file"},
  };
  const std::string before =
      "a.idx.lock\nb.idx.lock\nc.idx.lock\ndir\nempty.bin\nfifo\njunk.bin\nlink.idx\ntiny.bin\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"index"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zdtool: " + c.error + "\n");
  }
  EXPECT_EQ(tooltest::RunTool({"/bin/ls", "-A", dir_}).out, before) << "something was written";

  // '-' is standard output: the bytes of the file, which the database maps.
  ASSERT_EQ(Tool({"index", db}).status, 0);
  const ToolRun piped = Tool({"index", db, "-"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_FALSE(piped.out.empty());
  EXPECT_TRUE(piped.out == Slurp(db + ".idx")) << "the index on standard output differs";
  EXPECT_NE(access("-", F_OK), 0) << "a file named '-'";
  // The database itself comes from a file: the index is mapped beside one.
  EXPECT_EQ(Tool({"index", "-", Path("out.idx")}).status, 2);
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
    // One error line, and nothing else (the zone module's note is off).
    const std::string& err = run.err;
    EXPECT_EQ(err.rfind("zdtool: ", 0), 0u) << run.err;
    EXPECT_NE(err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "output left behind";
  }
}

// Two overlapping squares besides the fixture's zones: a point in both gets
// both ids, in result order.
const char* kOverlap =
    R"({"type":"Feature","properties":{"tzid":"Over/A"},"geometry":{"type":"Polygon",)"
    R"("coordinates":[[[50,50],[60,50],[60,60],[50,60],[50,50]]]}})"
    "\n"
    R"({"type":"Feature","properties":{"tzid":"Over/B"},"geometry":{"type":"Polygon",)"
    R"("coordinates":[[[55,55],[65,55],[65,65],[55,65],[55,55]]]}})"
    "\n";

// Points with every separator, comments, blank lines, CRLF, and bad lines.
const char* kPoints =
    "# lat lon\n"           // 1
    "2 5\n"                 // 2
    "5,5   # the island\n"  // 3
    "  5 , 4.2\n"           // 4
    "\n"                    // 5
    "2.5\t22.5\r\n"         // 6
    "north 5\n"             // 7
    "2.5  27\n"             // 8
    "1 2 3\n"               // 9
    "nan 0\n"               // 10
    "0 inf\n"               // 11
    "-91 0\n"               // 12
    "0 180.5\n"             // 13
    "1,,2\n"                // 14
    "7\n"                   // 15
    "57 57\n"               // 16
    "-40 -100";             // 17, no newline

// The good lines of kPoints in input order: 2, 3, 4, 6, 8, 16 and 17. A fallback zone is not
// marked in this form; only the JSON form tells it apart.
const char* kAnswers =
    "2\t5\tTest/Square\n"
    "5\t5\tTest/Island\n"
    "5\t4.2\tEtc/GMT\n"
    "2.5\t22.5\tTest/Multi\n"
    "2.5\t27\tEtc/GMT-2\n"
    "57\t57\tOver/A,Over/B\n"
    "-40\t-100\tEtc/GMT+7\n";

const char* kJsonAnswers = R"({"lat":2,"lon":5,"zones":["Test/Square"],"fallback":false})"
                           "\n"
                           R"({"lat":5,"lon":5,"zones":["Test/Island"],"fallback":false})"
                           "\n"
                           R"({"lat":5,"lon":4.2,"zones":["Etc/GMT"],"fallback":true})"
                           "\n"
                           R"({"lat":2.5,"lon":22.5,"zones":["Test/Multi"],"fallback":false})"
                           "\n"
                           R"({"lat":2.5,"lon":27,"zones":["Etc/GMT-2"],"fallback":true})"
                           "\n"
                           R"({"lat":57,"lon":57,"zones":["Over/A","Over/B"],"fallback":false})"
                           "\n"
                           R"({"lat":-40,"lon":-100,"zones":["Etc/GMT+7"],"fallback":true})"
                           "\n";

// Numbers count every line of kPoints, comments and blank ones included. The messages show the
// order of the checks: text that is no number is quoted back, nan and inf are recognised but
// refused as not finite, and only then does the range matter.
const std::vector<std::pair<int, std::string>> kBadLines = {
    {7, "latitude 'north' is not a number"},
    {9, "expected LAT LON, found more than two values"},
    {10, "latitude 'nan' is not a finite number"},
    {11, "longitude 'inf' is not a finite number"},
    {12, "latitude -91 is outside -90..90"},
    {13, "longitude 180.5 is outside -180..180"},
    {14, "expected LAT LON, found more than one comma between them"},
    {15, "expected LAT LON, found one value"},
};

// The JSON Lines of kPoints: each point's answer and each bad line's error
// record, in input order.
std::string JsonRecords() {
  const std::vector<int> answered = {2, 3, 4, 6, 8, 16, 17};  // kJsonAnswers' lines
  std::vector<std::string> answers;
  for (size_t at = 0, next; (next = std::string(kJsonAnswers).find('\n', at)) != std::string::npos;
       at = next + 1) {
    answers.push_back(std::string(kJsonAnswers).substr(at, next + 1 - at));
  }
  std::string records;
  size_t answer = 0, bad = 0;
  for (int line = 1; line <= 17; ++line) {
    if (answer < answered.size() && answered[answer] == line) records += answers[answer++];
    if (bad < kBadLines.size() && kBadLines[bad].first == line) {
      records +=
          "{\"line\":" + std::to_string(line) + ",\"error\":\"" + kBadLines[bad++].second + "\"}\n";
    }
  }
  return records;
}

// Adds a database holding the fixture's zones and the two overlapping squares, and the points
// file, for the tests that look up many points.
class ZdtoolBatch : public ZdtoolCli {
 protected:
  void SetUp() override {
    ZdtoolCli::SetUp();
    // The squares are appended directly to the fixture's text, so that text has to end with a
    // newline; otherwise its last feature and Over/A would share a line.
    std::ofstream(Path("zones.ndjson")) << Slurp(kFixtures + "/tiny_zones.ndjson") << kOverlap;
    db_ = Path("zones.bin");
    const ToolRun built = Tool({"build", Path("zones.ndjson"), db_, "--quiet"});
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // missing database.
    ASSERT_EQ(built.status, 0) << built.err;
    std::ofstream(Path("points.txt")) << kPoints;
  }
  // Returns nothing because the ASSERT_ macros need a void function, and is a member to reach db_.
  void AskOneByOne(const char* jobs);
  std::string db_;
};

TEST_F(ZdtoolBatch, AnswersEveryPointInOrderAndReportsBadLines) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinText;
    std::string name;  // how errors name the input
    std::string answers;
  };
  const std::string kJsonRecords = JsonRecords();
  const std::vector<Case> cases = {
      {{"lookup", db_, Path("points.txt")}, "", Path("points.txt"), kAnswers},
      {{"lookup", db_, "-"}, kPoints, "standard input", kAnswers},
      {{"lookup", db_}, kPoints, "standard input", kAnswers},
      // JSON Lines: a bad line's error record in its place.
      {{"lookup", db_, Path("points.txt"), "--json"}, "", Path("points.txt"), kJsonRecords},
      {{"lookup", "--json", db_}, kPoints, "standard input", kJsonRecords},
      // One thread, as above.
      {{"lookup", db_, Path("points.txt"), "-j", "1"}, "", Path("points.txt"), kAnswers},
      {{"lookup", "-j1", "--json", db_}, kPoints, "standard input", kJsonRecords},
      // The database from standard input, the points from a file.
      {{"lookup", "-", Path("points.txt")}, Slurp(db_), Path("points.txt"), kAnswers},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kTool};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const tooltest::Run run = tooltest::RunTool(args, c.stdinText);
    EXPECT_EQ(run.status, 1);  // there were bad lines
    EXPECT_EQ(run.out, c.answers);
    std::string expected;
    for (const auto& [number, why] : kBadLines)
      expected += "zdtool: " + c.name + ":" + std::to_string(number) + ": " + why + "\n";
    EXPECT_EQ(run.err, expected);
  }

  // Without bad lines the status is 0; an empty input answers nothing.
  const tooltest::Run good = tooltest::RunTool({kTool, "lookup", db_, "-"}, "2 5\n57, 57\n");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "2\t5\tTest/Square\n57\t57\tOver/A,Over/B\n");
  const tooltest::Run none = tooltest::RunTool({kTool, "lookup", db_}, "# nothing\n\n");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
}

// Overwrites the zone record of `zone` (its inline string: the length and
// the text) in the database bytes with 0xFF, so that its number never ends
// and the record cannot be read; the bytes' digest is left as it was.
// Returns the record's offset in the metadata region.
uint32_t DamageZoneRecord(std::string* bytes, const std::string& zone) {
  std::string stored(1, static_cast<char>(zone.size()));
  for (char c : zone) stored += static_cast<char>(c ^ kZDTextMask);
  const size_t at = bytes->find(stored);
  EXPECT_NE(at, std::string::npos) << zone;
  EXPECT_EQ(bytes->find(stored, at + 1), std::string::npos) << zone << " is stored twice";
  if (at == std::string::npos) return 0;
  bytes->replace(at, stored.size(), stored.size(), '\xFF');
  const zdtool::DatabaseReport report =
      zdtool::InspectDatabase(std::vector<uint8_t>(bytes->begin(), bytes->end()));
  return static_cast<uint32_t>(at - (report.indexOffset + report.indexSize));
}

// A point one of whose zones has a record that cannot be read gets no answer
// but one error line, on every path (one point and many, text and JSON, one
// thread and several, with and without the index file); the other points
// are answered, and the status is 1.
TEST_F(ZdtoolBatch, AZoneRecordThatCannotBeReadIsAnErrorForItsPoints) {
  std::string bytes = Slurp(db_);
  const uint32_t offset = DamageZoneRecord(&bytes, "Over/B");
  const std::string damaged = Path("damaged.bin");
  tooltest::Spit(damaged, bytes);
  ASSERT_EQ(Tool({"verify", damaged}).status, 3);
  const std::string why = "the zone record at offset " + std::to_string(offset) +
                          " cannot be read (the database is damaged: see zdtool verify)\n";
  // 57 57 lies in Over/A and Over/B: no answer, not Over/A alone.
  const std::string points = "2 5\n57 57\n-40 -100\n";
  const std::string answers = "2\t5\tTest/Square\n-40\t-100\tEtc/GMT+7\n";
  // In JSON Lines and in a table, an error record or row in the point's place.
  const std::string jsonAnswers = R"({"lat":2,"lon":5,"zones":["Test/Square"],"fallback":false})"
                                  "\n"
                                  R"({"line":2,"error":")" +
                                  why.substr(0, why.size() - 1) +
                                  "\"}\n"
                                  R"({"lat":-40,"lon":-100,"zones":["Etc/GMT+7"],"fallback":true})"
                                  "\n";
  const std::string table = "lat,lon\n2,5\n57,57\n-40,-100\n";
  const std::string rows =
      "lat,lon,zones,error\n2,5,Test/Square,\n57,57,," + why + "-40,-100,Etc/GMT+7,\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{damaged, "57", "57"}, "", 1, "", "zdtool: " + why},
      {{damaged, "57", "57", "--json"}, "", 1, "", "zdtool: " + why},
      {{damaged, "58", "58"}, "", 1, "", "zdtool: " + why},  // Over/A and Over/B
      {{damaged, "2", "5"}, "", 0, "Test/Square\tIn zone\n", ""},
      {{damaged, "-"}, points, 1, answers, "zdtool: standard input:2: " + why},
      {{damaged, "--json", "-j", "1"}, points, 1, jsonAnswers, "zdtool: standard input:2: " + why},
      {{damaged, "-j", "4"}, points, 1, answers, "zdtool: standard input:2: " + why},
      {{damaged, "--json", "-j", "4"}, points, 1, jsonAnswers, "zdtool: standard input:2: " + why},
      {{damaged, "--csv"}, table, 1, rows, "zdtool: standard input:3: " + why},
  };
  for (const bool indexFile : {false, true}) {
    if (indexFile) {
      ASSERT_EQ(Tool({"index", damaged}).status, 0);
    }
    for (const Case& c : cases) {
      std::vector<std::string> args = {kTool, "lookup"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::string line = indexFile ? "with damaged.bin.idx: " : "";
      for (const std::string& arg : c.args) line += arg + " ";
      SCOPED_TRACE(line);
      const tooltest::Run run = tooltest::RunTool(args, c.input);
      EXPECT_EQ(run.status, c.status);
      if (c.status == 0) {
        EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
      } else {
        EXPECT_EQ(run.out, c.out);
      }
      EXPECT_EQ(run.err, c.err);
    }
  }
}

// A large input of every kind of line, its answers and its error lines, as
// -j 1 gives them: each block of lines a thread answers must come out in its
// place, with the line numbers it has in the whole input.
struct LargeInput {
  std::string text, answers;
  std::string errors;  // "\0N: WHY" lines, the NUL where the input is named
  std::string merged;  // answers and errors in order
  size_t points = 0, bad = 0;
  // Both calls append to merged as well, so merged keeps the order in which the generator made the
  // lines; the test compares it with the two streams sent into one file.
  void Answer(const std::string& line) {
    answers += line;
    merged += line;
    ++points;
  }
  void Error(uint64_t number, const std::string& why) {
    // The NUL is built with a count because a "\0" literal would convert to an empty string. It
    // marks where the input's name goes, since the same errors are expected for a file and for
    // standard input.
    const std::string line = std::string(1, '\0') + std::to_string(number) + ": " + why + "\n";
    errors += line;
    merged += line;
    ++bad;
  }
};

// Writes the input and its expected output side by side. Each zone is known from the range its
// point is drawn from, so no lookup is needed to say what the answer should be.
LargeInput MakeLargeInput() {
  LargeInput input;
  // A fixed seed, so a failure can be repeated with the same input.
  std::mt19937 random(20261226);
  auto uniform = [&random](double low, double high) {
    return low + (high - low) * std::uniform_real_distribution<double>(0, 1)(random);
  };
  struct Bad {
    std::string line, why;
  };
  // The last entry is kept out of the random choice below and added on its own. The entry with a
  // NUL needs its explicit length 5, as a plain literal would end at the NUL; its message shows
  // the byte escaped, so no real NUL gets into the expected errors. Of the 300 letters only the
  // first 40 are quoted back.
  const std::vector<Bad> bads = {
      {"north 5", "latitude 'north' is not a number"},
      {"45,10,", "expected LAT LON, found a comma after the longitude"},
      {"1 2 3", "expected LAT LON, found more than two values"},
      {"91 0", "latitude 91 is outside -90..90"},
      {"0x10 5", "latitude '0x10' is hexadecimal; only decimal numbers are read"},
      {std::string("4\0005 1", 5), "latitude '4\\05' is not a number"},
      {std::string(300, 'q') + " 1", "latitude '" + std::string(40, 'q') + "...' is not a number"},
      {std::string(5000, 'z'), "the line is longer than 4096 bytes"},
      {std::string(300000, '7'), "the line is longer than 4096 bytes"},
  };
  const char* separators[] = {" ", ",", " , ", "\t", "  "};
  char lat[32], lon[32];
  input.text = "\xEF\xBB\xBF";  // a byte-order mark, skipped
  // number is the line number in the input, so each pass must write exactly one line, or advance
  // number itself for another. Comments and blank lines count too, though they have no expected
  // output.
  for (size_t number = 1; number <= 40000; ++number) {
    // One draw picks the kind by percentage: 50 in the Square, 10 in both squares, 10 at sea, 5
    // comments, 5 blank lines, 8 bad lines and 12 points with a trailing comment.
    const unsigned kind = random() % 100;
    std::string zones;
    if (kind < 50) {  // the Square, away from its hole
      snprintf(lat, sizeof(lat), "%.6f", uniform(0.5, 3.5));
      snprintf(lon, sizeof(lon), "%.6f", uniform(0.5, 9.5));
      zones = "Test/Square";
    } else if (kind < 60) {  // both squares
      // The squares overlap from 55 to 60 both ways; staying within 56 to 59 keeps the rounded
      // text clear of the edges.
      snprintf(lat, sizeof(lat), "%.4f", uniform(56, 59));
      snprintf(lon, sizeof(lon), "%.4f", uniform(56, 59));
      zones = "Over/A,Over/B";
    } else if (kind < 70) {  // at sea, in the band of 105 W
      // These longitudes divided by 15 lie between -7.33 and -6.67, which round to -7 throughout,
      // hence the single id.
      snprintf(lat, sizeof(lat), "%.3f", uniform(-40, -30));
      snprintf(lon, sizeof(lon), "%.3f", uniform(-110, -100));
      zones = "Etc/GMT+7";
    } else if (kind < 75) {
      // The comment holds two valid numbers, so a reader that failed to skip it would produce an
      // extra answer.
      input.text += "# a comment, 1 2\n";
      continue;
    } else if (kind < 80) {
      input.text += kind % 2 ? "\n" : "   \r\n";
      continue;
    } else if (kind < 88) {
      // size() - 1 leaves out the very long last entry.
      const Bad& bad = bads[random() % (bads.size() - 1)];
      input.text += bad.line + "\n";
      input.Error(number, bad.why);
      continue;
    } else {  // the Square, with a comment and a CR
      snprintf(lat, sizeof(lat), "%.2f", uniform(0.5, 3.5));
      snprintf(lon, sizeof(lon), "%.2f", uniform(6.5, 9.5));
      input.text += std::string(lat) + " " + lon + " # note\r\n";
      input.Answer(std::string(lat) + "\t" + lon + "\tTest/Square\n");
      continue;
    }
    input.text += std::string(lat) + separators[random() % 5] + lon + "\n";
    // The answer repeats the coordinates as they were typed, trailing zeros included, so the same
    // buffers serve for input and expectation.
    input.Answer(std::string(lat) + "\t" + lon + "\t" + zones + "\n");
    if (number == 20000) {  // a line longer than a read, once
      input.text += bads.back().line + "\n";
      // The increment gives the extra line its own number, 20001, and the loop goes on with 20002.
      input.Error(++number, bads.back().why);
    }
  }
  input.text += "2 5";  // no newline at the end
  input.Answer("2\t5\tTest/Square\n");
  return input;
}

TEST_F(ZdtoolBatch, ManyThreadsGiveTheBytesOfOne) {
  const LargeInput input = MakeLargeInput();
  ASSERT_GT(input.text.size(), 4 * zelk::tool::BlockReader::kReadSize);
  tooltest::Spit(Path("large.txt"), input.text);
  auto named = [](std::string text, const std::string& name) {
    for (size_t at; (at = text.find('\0')) != std::string::npos;)
      text.replace(at, 1, "zdtool: " + name + ":");
    return text;
  };
  // Where two long texts part (a whole one would flood the log).
  auto differ = [](const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    return a.substr(at, 80) + "\n  vs\n" + b.substr(at, 80);
  };
  struct Way {
    std::string what;
    std::vector<std::string> args;
    std::string stdinText;
  };
  const std::vector<Way> ways = {
      {"a file", {kTool, "lookup", db_, Path("large.txt")}, ""},
      {"standard input", {kTool, "lookup", db_, "-"}, input.text},
      {"JSON", {kTool, "lookup", db_, Path("large.txt"), "--json"}, ""},
      // Both streams into one file: each error line after the answers before
      // it and before those after it.
      {"one stream",
       {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kTool, "lookup", db_, Path("large.txt")},
       ""},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    std::vector<tooltest::Run> runs;
    for (const char* jobs : {"1", "2", "3", "8"}) {
      std::vector<std::string> args = way.args;
      args.insert(args.end(), {"--jobs", jobs});
      runs.push_back(tooltest::RunTool(args, way.stdinText));
    }
    const tooltest::Run& one = runs[0];
    EXPECT_EQ(one.status, 1);  // bad lines
    const std::string name = way.stdinText.empty() ? Path("large.txt") : "standard input";
    // Nothing else on standard error (the zone module's note is off).
    const std::string& afterNote = way.what == "one stream" ? one.out : one.err;
    if (way.what == "a file" || way.what == "standard input") {
      EXPECT_TRUE(one.out == input.answers) << differ(one.out, input.answers);
      EXPECT_TRUE(afterNote == named(input.errors, name))
          << differ(afterNote, named(input.errors, name));
    } else if (way.what == "JSON") {
      // Each bad line's error record in its place.
      EXPECT_EQ(tooltest::Lines(one.out), input.points + input.bad);
      size_t records = 0;
      for (size_t at = 0; (at = one.out.find(",\"error\":", at)) != std::string::npos; ++at)
        ++records;
      EXPECT_EQ(records, input.bad);
      EXPECT_TRUE(afterNote == named(input.errors, name))
          << differ(afterNote, named(input.errors, name));
    } else {
      EXPECT_TRUE(afterNote == named(input.merged, name))
          << differ(afterNote, named(input.merged, name));
    }
    for (size_t i = 1; i < runs.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      EXPECT_EQ(runs[i].status, one.status);
      EXPECT_TRUE(runs[i].out == one.out) << differ(runs[i].out, one.out);
      EXPECT_TRUE(runs[i].err == one.err) << differ(runs[i].err, one.err);
    }
  }
}

// Answers that cannot be written end the run with one error line, on one
// thread or several (where the reader may still be waiting for input).
TEST_F(ZdtoolBatch, AFailedWriteIsOneErrorLine) {
  std::string points;
  for (int i = 0; i < 20000; ++i) points += "2 5\n57 57\n";
  tooltest::Spit(Path("many.txt"), points);
  for (const char* jobs : {"1", "4"}) {
    for (bool fromFile : {true, false}) {
      SCOPED_TRACE(std::string("-j ") + jobs + (fromFile ? ", a file" : ", standard input"));
      const tooltest::Run run =
          tooltest::RunTool({"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", kTool, "lookup", db_,
                             fromFile ? Path("many.txt") : "-", "-j", jobs},
                            fromFile ? "" : points);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "zdtool: cannot write the answers: No space left on device\n");
    }
  }
}

// A caller that writes one point and waits gets its answer before it sends
// the next: the answers are not held back for more input.
TEST_F(ZdtoolBatch, AnswersStreamAsPointsArrive) {
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    AskOneByOne(jobs);
  }
}

void ZdtoolBatch::AskOneByOne(const char* jobs) {
  int toTool[2], fromTool[2];
  // Close-on-exec matters here: if the tool inherited the write end of its own input pipe, it
  // would never see the end of input. dup2 clears the flag on the copies, so descriptors 0 and 1
  // survive the exec.
  ASSERT_EQ(pipe2(toTool, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromTool, O_CLOEXEC), 0);
  // Built before the fork so that the child has no strings to allocate between fork and exec.
  std::vector<std::string> command = emulator::Command({kTool, "lookup", db_, "-", "-j", jobs});
  std::vector<char*> argv = emulator::Argv(command);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    childbound::DieWithParent();
    dup2(toTool[0], 0);
    dup2(fromTool[1], 1);
    // Nobody reads the tool's errors in this test, so they are thrown away.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process; 127 is what shells use for a command that cannot be run.
    _exit(127);
  }
  // The parent drops the child's ends. While it held fromTool[1] itself, a read would not report
  // the end of the output after the tool had gone.
  close(toTool[0]);
  close(fromTool[1]);
  // Sends some text and reads until one whole line is back. On a timeout or a closed pipe it
  // returns what it has, and the comparison in the caller fails with that text.
  auto ask = [&](const std::string& point) {
    EXPECT_EQ(write(toTool[1], point.data(), point.size()), static_cast<ssize_t>(point.size()));
    std::string answer;
    // Generous: a tool that holds answers back never sends one.
    while (answer.find('\n') == std::string::npos) {
      pollfd ready = {fromTool[0], POLLIN, 0};
      // poll gives 0 after 20 seconds without output and -1 on an error; both end the wait.
      if (poll(&ready, 1, 20000) != 1) break;
      char buffer[256];
      const ssize_t got = read(fromTool[0], buffer, sizeof(buffer));
      if (got <= 0) break;
      answer.append(buffer, static_cast<size_t>(got));
    }
    return answer;
  };
  EXPECT_EQ(ask("2 5\n"), "2\t5\tTest/Square\n");
  // The comment line must not yield an answer of its own, or this would return early with the
  // wrong line.
  EXPECT_EQ(ask("# a comment\n57 57\n"), "57\t57\tOver/A,Over/B\n");
  // Closing the input is how the tool learns that no more points will come; both points were good,
  // so it should end with 0.
  close(toTool[1]);
  int status = 0;
  ASSERT_TRUE(childbound::Wait(child, &status, "zdtool lookup"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(fromTool[0]);
}

// Runs zdtool with `points` on a pipe it reads but never sees closed until
// every answer is out, reads which files it has mapped at that moment, then
// lets it end.
struct WatchedRun {
  // Stays -1 if a pipe or the fork fails, or if the tool does not exit normally.
  int status = -1;
  std::string out, err, maps;
};

// answers is the number of complete lines to wait for before looking at the mapped files. It may
// not exceed what the tool can answer while its input is still open, or the wait runs to its
// timeout.
WatchedRun RunWatched(const std::vector<std::string>& args, const std::string& points,
                      size_t answers, const std::string& errPath) {
  WatchedRun run;
  // Stays in force for the whole test process; a write to a tool that has gone then fails with
  // EPIPE instead of killing the tests.
  signal(SIGPIPE, SIG_IGN);  // a run that fails may be gone before it reads
  int toTool[2], fromTool[2];
  // The ASSERT_ macros cannot be used in a function that returns a value, so a failure here shows
  // as status -1.
  if (pipe2(toTool, O_CLOEXEC) != 0 || pipe2(fromTool, O_CLOEXEC) != 0) return run;
  std::vector<std::string> command = {kTool};
  command.insert(command.end(), args.begin(), args.end());
  command = emulator::Command(command);
  std::vector<char*> argv = emulator::Argv(command);
  const pid_t child = fork();
  if (child < 0) return run;
  if (child == 0) {
    childbound::DieWithParent();
    dup2(toTool[0], 0);
    dup2(fromTool[1], 1);
    // Errors go to a file and not a pipe, so the tool cannot block on a full error pipe while the
    // test reads only its answers.
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(toTool[0]);
  close(fromTool[1]);
  // Written in one go before any answer is read, so points has to be small enough for the pipe's
  // buffer.
  EXPECT_EQ(write(toTool[1], points.data(), points.size()), static_cast<ssize_t>(points.size()));
  // Answers, or the end of a run that failed; generous, a stuck tool fails.
  size_t lines = 0;
  // With answers at 0 the loop is skipped, which suits runs that are expected to fail.
  while (lines < answers) {
    pollfd ready = {fromTool[0], POLLIN, 0};
    if (poll(&ready, 1, 20000) != 1) break;
    char buffer[4096];
    const ssize_t got = read(fromTool[0], buffer, sizeof(buffer));
    if (got <= 0) break;
    run.out.append(buffer, static_cast<size_t>(got));
    lines = tooltest::Lines(run.out);
  }
  // Has to come before the input is closed: the tool is still waiting for points, so its process
  // and its mappings still exist.
  run.maps = Slurp("/proc/" + std::to_string(child) + "/maps");
  // Ends the input, which also releases a last point that has no newline.
  close(toTool[1]);
  // The rest of the answers, until the tool closes its output (bounded: the
  // wait below ends a tool that never does).
  while (true) {
    pollfd ready = {fromTool[0], POLLIN, 0};
    if (poll(&ready, 1, 20000) != 1) break;
    char buffer[4096];
    const ssize_t got = read(fromTool[0], buffer, sizeof(buffer));
    if (got <= 0) break;
    run.out.append(buffer, static_cast<size_t>(got));
  }
  close(fromTool[0]);
  int status = 0;
  if (childbound::Wait(child, &status, "zdtool") && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  // Read only after the wait, when a tool that ended has written all its errors.
  run.err = Slurp(errPath);
  return run;
}

// A lookup maps DB.idx when it is DB's index file, or the --index FILE; a
// DB.idx that is refused gets one note and the index is built in memory, a
// refused --index FILE is an error; the answers are the same every way. A
// file damaged past its header is mapped: its rows are checked where the
// lookups first meet them, and those that fail are answered by the plain
// scan.
TEST_F(ZdtoolBatch, LooksUpThroughTheIndexFileWhenThereIsOne) {
  const std::string other = BuildFixture("tiny_zones.geojson", "other.bin");
  ASSERT_EQ(Tool({"index", db_, Path("good.idx")}).status, 0);
  ASSERT_EQ(Tool({"index", other}).status, 0);
  const std::string good = Slurp(Path("good.idx"));
  const std::string stale = Slurp(other + ".idx");
  ASSERT_FALSE(good.empty());
  std::string damaged = good, damagedCells = good;
  damaged[136] ^= 0x10;                           // the header's size of the first section
  damagedCells[damagedCells.size() - 1] ^= 0x10;  // the CRC, which no lookup reads
  const std::string beside = db_ + ".idx";
  const std::string note = "zdtool: not using the index file " + beside + ": ";
  const std::string rest = "; building the index in memory\n";

  enum Beside { kNone, kGood, kStale, kDamaged, kDamagedCells, kEmpty, kDirectory };
  struct Case {
    const char* what;
    Beside beside;
    std::vector<std::string> options;
    std::string mapped;   // the index file mapped, or empty: none
    std::string message;  // the note, or the error of a run that fails
    bool fails;
  };
  const std::vector<Case> cases = {
      {"no DB.idx", kNone, {}, "", "", false},
      {"DB.idx", kGood, {}, beside, "", false},
      {"another database's",
       kStale,
       {},
       "",
       note + "stale (made for another database)" + rest,
       false},
      {"damaged", kDamaged, {}, "", note + "damaged" + rest, false},
      {"damaged, --quiet", kDamaged, {"--quiet"}, "", "", false},
      {"damaged past its header", kDamagedCells, {}, beside, "", false},
      {"empty", kEmpty, {}, "", note + "truncated" + rest, false},
      {"a directory", kDirectory, {}, "", note + "unreadable" + rest, false},
      {"--no-index", kGood, {"--no-index"}, "", "", false},
      {"--index FILE", kStale, {"--index", Path("good.idx")}, Path("good.idx"), "", false},
      {"--index=FILE", kNone, {"--index=" + Path("good.idx")}, Path("good.idx"), "", false},
      {"--index stale",
       kGood,
       {"--index", other + ".idx"},
       "",
       "zdtool: cannot use the index file " + other +
           ".idx: stale (made for another database) (zdtool index writes it; --no-index builds "
           "the index in memory)\n",
       true},
      {"--index missing",
       kGood,
       {"--index", Path("absent.idx")},
       "",
       "zdtool: cannot use the index file " + Path("absent.idx") + ": missing",
       true},
  };
  std::string badLines;
  for (const auto& [number, why] : kBadLines)
    badLines += "zdtool: standard input:" + std::to_string(number) + ": " + why + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system(("rm -rf " + Quote(beside)).c_str());
    if (c.beside == kGood) tooltest::Spit(beside, good);
    if (c.beside == kStale) tooltest::Spit(beside, stale);
    if (c.beside == kDamaged) tooltest::Spit(beside, damaged);
    if (c.beside == kDamagedCells) tooltest::Spit(beside, damagedCells);
    if (c.beside == kEmpty) tooltest::Spit(beside, "");
    if (c.beside == kDirectory) {
      ASSERT_EQ(mkdir(beside.c_str(), 0755), 0);
    }

    std::vector<std::string> args = {"lookup", db_, "-"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Every answer but the last is out while the tool waits for more input
    // (the last point has no newline yet).
    const WatchedRun run =
        c.fails ? RunWatched(args, "", 0, Path("err.txt"))
                : RunWatched(args, kPoints, tooltest::Lines(kAnswers) - 1, Path("err.txt"));
    // Our note, then the bad lines (the module's note is off).
    const std::string& err = run.err;
    if (c.fails) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
      continue;
    }
    EXPECT_EQ(run.status, 1);  // the bad lines
    EXPECT_EQ(run.out, kAnswers);
    EXPECT_EQ(err, c.message + badLines);
    // Which index file the lookups went through while they ran.
    for (const std::string& file : {beside, Path("good.idx"), other + ".idx"}) {
      EXPECT_EQ(run.maps.find(file) != std::string::npos, file == c.mapped) << file << " in\n"
                                                                            << run.maps;
    }
  }

  // One point, the same; a database read from standard input takes --index.
  tooltest::Spit(beside, stale);
  const ToolRun one = Tool({"lookup", db_, "57", "57"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out.rfind("Over/A\tIn zone\nOver/B\tIn zone\nsafezone\t", 0), 0u) << one.out;
  EXPECT_NE(one.err.find(note + "stale"), std::string::npos) << one.err;
  const tooltest::Run piped = tooltest::RunTool(
      {kTool, "lookup", "-", Path("points.txt"), "--index", Path("good.idx")}, Slurp(db_));
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, kAnswers);
  EXPECT_EQ(piped.err.find("index"), std::string::npos) << piped.err;

  // info tells whether DB.idx would be used.
  EXPECT_NE(Tool({"info", db_})
                .out.find("index file: " + beside +
                          ": stale (made for another database) (lookups build "
                          "the index in memory)\n"),
            std::string::npos);
  tooltest::Spit(beside, good);
  EXPECT_NE(Tool({"info", db_}).out.find("index file: " + beside + ": ok (lookups map it)\n"),
            std::string::npos);
  unlink(beside.c_str());
  EXPECT_NE(Tool({"info", db_}).out.find("index file: " + beside + ": missing"), std::string::npos);
}

TEST_F(ZdtoolCli, BuildRefusesAntimeridianRingsAndEmptyResults) {
  // The first feature has no geometry but still counts, so the ring is reported in feature 2. Its
  // second and third positions go from longitude 179 to -179, a jump of 358 degrees, which is
  // taken as crossing the antimeridian.
  std::ofstream(Path("across.ndjson"))
      << R"({"type":"Feature","properties":{"tzid":"A"},"geometry":null})"
      << "\n"
      << R"({"type":"Feature","properties":{"tzid":"B"},"geometry":{"type":"Polygon",)"
      << R"("coordinates":[[[170,0],[179,0],[-179,5],[170,5],[170,0]]]}})"
      << "\n";
  std::ofstream(Path("empty.geojson")) << R"({"type":"FeatureCollection","features":[]})";
  const ToolRun across = Tool({"build", Path("across.ndjson"), Path("out.bin"), "--quiet"});
  EXPECT_EQ(across.status, 1);
  EXPECT_NE(across.err.find("feature 2: polygon 1 ring 1 (outer): crosses the antimeridian "
                            "between positions 2 and 3 (longitude 179 to -179)"),
            std::string::npos)
      << across.err;
  // Input that is valid but yields no zone is an error by default, and like the refused ring it
  // must not leave an output file.
  const ToolRun empty = Tool({"build", Path("empty.geojson"), Path("out.bin")});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("no zone was built"), std::string::npos) << empty.err;
  EXPECT_NE(access(Path("out.bin").c_str(), F_OK), 0);

  // With --allow-empty the same input gives a real database of zero zones, which info can read and
  // verify accepts. --quiet leaves the error stream empty.
  const ToolRun allowed =
      Tool({"build", Path("empty.geojson"), Path("out.bin"), "--allow-empty", "--quiet"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.err, "");
  EXPECT_NE(Tool({"info", Path("out.bin")}).out.find("zones: 0\n"), std::string::npos);
  EXPECT_EQ(Tool({"verify", Path("out.bin")}).status, 0);
}

}  // namespace
