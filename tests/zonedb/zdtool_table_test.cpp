// zdtool lookup over tables (CSV, TSV, another delimiter): the rows come back
// with their zones, in their places, bad rows included; the answer columns in
// every form; what a header must give; -j; and zdtool zones.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/table_input.h"
#include "test_support.h"
#include "timezone/zonedb.h"
#include "zdtool_cli_fixture.h"

namespace {

using namespace zdtooltest;

// Besides the fixture's zones: two overlapping squares (a point in both gets
// both ids) and a triangle, whose slanted edge gives the border code.
const char* kMoreZones =
    R"({"type":"Feature","properties":{"tzid":"Over/A"},"geometry":{"type":"Polygon",)"
    R"("coordinates":[[[50,50],[60,50],[60,60],[50,60],[50,50]]]}})"
    "\n"
    R"({"type":"Feature","properties":{"tzid":"Over/B"},"geometry":{"type":"Polygon",)"
    R"("coordinates":[[[55,55],[65,55],[65,65],[55,65],[55,55]]]}})"
    "\n"
    R"({"type":"Feature","properties":{"tzid":"Tri/Angle"},"geometry":{"type":"Polygon",)"
    R"("coordinates":[[[40,40],[48,40],[40,48],[40,40]]]}})"
    "\n";

class ZdtoolTable : public ZdtoolCli {
 protected:
  void SetUp() override {
    ZdtoolCli::SetUp();
    tooltest::Spit(Path("zones.ndjson"), Slurp(kFixtures + "/tiny_zones.ndjson") + kMoreZones);
    db_ = Path("zones.bin");
    const ToolRun built = Tool({"build", Path("zones.ndjson"), db_, "--quiet"});
    ASSERT_EQ(built.status, 0) << built.err;
  }
  std::string db_;
};

// Quoted fields (a comma, doubled quotes, a line break), CRLF, blanks around
// a number, a blank line, bad rows, a last line without a newline.
const char* kTable =
    "id,name,Lat,LON\r\n"              // 1
    "1,\"Paris, the square\",2,5\r\n"  // 2
    "2,\"say \"\"hi\"\"\",57,57\r\n"   // 3
    "3,\"two\nlines\", 5 ,4.2\r\n"     // 4 and 5
    "\r\n"                             // 6
    "4,x,north,5\r\n"                  // 7
    "5,short\r\n"                      // 8
    "6,\"a\"b,1,1\r\n"                 // 9
    "7,,-40,-100";                     // 10

const char* kTableOut =
    "id,name,Lat,LON,zones,error\n"
    "1,\"Paris, the square\",2,5,Test/Square,\n"
    "2,\"say \"\"hi\"\"\",57,57,\"Over/A,Over/B\",\n"
    "3,\"two\nlines\", 5 ,4.2,Etc/GMT,\n"
    "4,x,north,5,,latitude 'north' is not a number\n"
    ",,,,,\"the row has 2 fields, the header 4\"\n"
    ",,,,,field 2 has text after its closing quote\n"
    "7,,-40,-100,Etc/GMT+7,\n";

const char* kTableJson =
    R"({"id":"1","name":"Paris, the square","Lat":"2","LON":"5","zones":["Test/Square"],)"
    R"("fallback":false})"
    "\n"
    R"({"id":"2","name":"say \"hi\"","Lat":"57","LON":"57","zones":["Over/A","Over/B"],)"
    R"("fallback":false})"
    "\n"
    R"({"id":"3","name":"two\u000alines","Lat":" 5 ","LON":"4.2","zones":["Etc/GMT"],)"
    R"("fallback":true})"
    "\n"
    R"({"line":7,"error":"latitude 'north' is not a number"})"
    "\n"
    R"({"line":8,"error":"the row has 2 fields, the header 4"})"
    "\n"
    R"({"line":9,"error":"field 2 has text after its closing quote"})"
    "\n"
    R"({"id":"7","name":"","Lat":"-40","LON":"-100","zones":["Etc/GMT+7"],"fallback":true})"
    "\n";

std::string TableErrors(const std::string& name) {
  return "zdtool: " + name + ":7: latitude 'north' is not a number\n" + "zdtool: " + name +
         ":8: the row has 2 fields, the header 4\n" + "zdtool: " + name +
         ":9: field 2 has text after its closing quote\n";
}

TEST_F(ZdtoolTable, RowsComeBackWithTheirZonesInTheirPlaces) {
  tooltest::Spit(Path("table.csv"), kTable);
  struct Case {
    std::vector<std::string> args;
    bool fromFile;
    std::string out;
  };
  const std::vector<Case> cases = {
      // The columns by their usual names in any case, by name, by number.
      {{"--csv"}, true, kTableOut},
      {{"--csv", "--lat", "lat", "--lon=LON"}, true, kTableOut},
      {{"--csv", "--lat", "3", "--lon", "4"}, false, kTableOut},
      {{"--delimiter", ","}, false, kTableOut},
      {{"--csv", "-j", "4"}, true, kTableOut},
      // JSON Lines: the row's fields as strings; a bad row's error record in
      // its place.
      {{"--csv", "--json"}, true, kTableJson},
      {{"--json", "--csv", "-j3"}, false, kTableJson},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"lookup", db_, c.fromFile ? Path("table.csv") : "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args[3]);
    const ToolRun run = Tool(args, c.fromFile ? "" : kTable);
    EXPECT_EQ(run.status, 1);  // the bad rows
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, TableErrors(c.fromFile ? Path("table.csv") : "standard input"));
  }

  // A tab or another byte: the same rules; a field is quoted only where the
  // table's own delimiter asks for it.
  struct Other {
    std::vector<std::string> args;
    std::string in, out;
  };
  const std::vector<Other> others = {
      {{"--tsv"},
       "id\tname\tlat\tlon\n1\tParis, the square\t2\t5\n2\t\"a\ttab\"\t57\t57\n",
       "id\tname\tlat\tlon\tzones\terror\n1\tParis, the square\t2\t5\tTest/Square\t\n"
       "2\t\"a\ttab\"\t57\t57\tOver/A,Over/B\t\n"},
      {{"--delimiter", ";"},
       "\xEF\xBB\xBF"
       "latitude;longitude;note\n2;5;\"x;y\"\n-40;-100;a,b\n",
       "latitude;longitude;note;zones;error\n2;5;\"x;y\";Test/Square;\n"
       "-40;-100;a,b;Etc/GMT+7;\n"},
      // Blank lines before the header; the header's quoted names.
      {{"--csv", "--lat", "y x"},
       "\n\n\"y x\",\"lng\"\n57,57\n",
       "y x,lng,zones,error\n57,57,\"Over/A,Over/B\",\n"},
  };
  for (const Other& o : others) {
    std::vector<std::string> args = {"lookup", db_, "-"};
    args.insert(args.end(), o.args.begin(), o.args.end());
    SCOPED_TRACE(args[3]);
    const ToolRun run = Tool(args, o.in);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, o.out);
    EXPECT_EQ(run.err, "");
  }
}

// The answer columns asked for, in the LAT LON text form, in JSON Lines and
// in a table: the codes of each zone, and the lookup's own safezone.
TEST_F(ZdtoolTable, AnswerColumnsInEveryForm) {
  struct Point {
    const char* lat;
    const char* lon;
    const char* zones;
    const char* codes;
    bool examined;
  };
  const std::vector<Point> points = {
      {"2", "5", "Test/Square", "in", true},
      {"10", "10.000515", "Test/Square", "vertex", true},  // a corner, 3 units east
      {"44", "44.0005", "Tri/Angle", "border", true},      // the slanted edge
      {"57", "57", "Over/A,Over/B", "in,in", true},
      {"5", "4.2", "Etc/GMT", "fallback", true},        // the Square's hole
      {"-40", "-100", "Etc/GMT+7", "fallback", false},  // no box holds it
  };
  ZDDatabase* db = ZDOpenDatabase(db_.c_str());
  ASSERT_NE(db, nullptr);
  std::string lines, table = "lat,lon\n", text, json, csv = "lat,lon,zones,codes,safezone,error\n";
  for (const Point& p : points) {
    lines += std::string(p.lat) + " " + p.lon + "\n";
    table += std::string(p.lat) + "," + p.lon + "\n";
    float safezone = -1;
    ZDFreeResults(ZDLookup(db, strtof(p.lat, nullptr), strtof(p.lon, nullptr), &safezone));
    std::string shown;  // the fewest digits that read back as the module's value
    if (p.examined) {
      char digits[32];
      shown.assign(digits, std::to_chars(digits, digits + sizeof(digits), safezone).ptr);
      EXPECT_EQ(strtof(shown.c_str(), nullptr), safezone);
    }
    text +=
        std::string(p.lat) + "\t" + p.lon + "\t" + p.zones + "\t" + p.codes + "\t" + shown + "\n";
    std::string zones = "\"" + std::string(p.zones) + "\"",
                codes = "\"" + std::string(p.codes) + "\"";
    for (std::string* list : {&zones, &codes}) {
      for (size_t at = 0; (at = list->find(',', at)) != std::string::npos; at += 3)
        list->replace(at, 1, "\",\"");
    }
    json += std::string("{\"lat\":") + p.lat + ",\"lon\":" + p.lon + ",\"zones\":[" + zones +
            "],\"fallback\":" + (std::string(p.codes) == "fallback" ? "true" : "false") +
            ",\"codes\":[" + codes + "],\"safezone\":" + (p.examined ? shown : "null") + "}\n";
    auto field = [](const std::string& f) {
      return f.find(',') == std::string::npos ? f : "\"" + f + "\"";
    };
    csv += std::string(p.lat) + "," + p.lon + "," + field(p.zones) + "," + field(p.codes) + "," +
           shown + ",\n";
  }
  ZDCloseDatabase(db);
  tooltest::Spit(Path("points.txt"), lines);
  tooltest::Spit(Path("points.csv"), table);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{Path("points.txt"), "--codes", "--safezone"}, text},
      {{Path("points.txt"), "--safezone", "--json", "--codes", "-j", "2"}, json},
      {{Path("points.csv"), "--csv", "--codes", "--safezone"}, csv},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"lookup", db_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[1]);
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
  // One point: the JSON object takes the same members.
  const ToolRun one = Tool({"lookup", db_, "44", "44.0005", "--json", "--codes"});
  EXPECT_EQ(one.out,
            R"({"lat":44,"lon":44.0005,"zones":["Tri/Angle"],"fallback":false,"codes":["border"]})"
            "\n");
}

// A header that does not give the columns, or that names a column the
// answers add, ends the run before any row: one error line, nothing on
// standard output.
TEST_F(ZdtoolTable, AHeaderThatDoesNotServeIsOneError) {
  struct Case {
    std::string input;
    std::vector<std::string> args;
    std::string error;  // after "zdtool: standard input"; empty: the run works
  };
  const std::vector<Case> cases = {
      {"", {}, ": no header line (a table's first line names its columns)"},
      {"\n\r\n", {}, ": no header line (a table's first line names its columns)"},
      {"id,y,x\n1,2,3\n",
       {},
       ":1: the header names no latitude column (lat, latitude): choose one with --lat"},
      {"lat,x\n",
       {},
       ":1: the header names no longitude column (lon, lng, long, longitude): "
       "choose one with --lon"},
      {"\nLat,lat,lon\n",
       {},
       ":2: the header has several latitude columns (1 'Lat', 2 'lat'): "
       "choose one by number with --lat"},
      {"lat,lon\n", {"--lat", "5"}, ":1: --lat 5: the header has 2 columns"},
      {"lat,lon\n", {"--lat", "north"}, ":1: the header has no column named 'north'"},
      {"a,lat\n", {"--lon", "2"}, ":1: the latitude and the longitude would both be column 2"},
      {"\"lat,lon\n1,2\n", {}, ":1: the header's field 1 opens a quote that is never closed"},
      {"lat,lon,zones\n1,2,x\n",
       {},
       ":1: the header has a column named 'zones', which the answers add: rename it"},
      {"lat,lon,error\n",
       {},
       ":1: the header has a column named 'error', which the answers add: "
       "rename it"},
      {"lat,lon,codes\n",
       {"--codes"},
       ":1: the header has a column named 'codes', which the "
       "answers add: rename it"},
      {"lat,lon,fallback\n",
       {"--json"},
       ":1: the header has a column named 'fallback', which "
       "the answers add: rename it"},
      {"lat,lon,a,a\n",
       {"--json"},
       ":1: the header names 'a' twice: the members of a JSON "
       "object need names of their own"},
      // What the forms do not add is the input's to name.
      {"lat,lon,error\n", {"--json"}, ""},
      {"lat,lon,codes,a,a\n", {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"lookup", db_, "-", "--csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.input);
    const ToolRun run = Tool(args, c.input);
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "zdtool: standard input" + c.error + "\n");
  }
}

// A large table of every kind of row, its answers and its error lines: -j
// 2, 3 and 8 give the bytes of -j 1, and those are the rows' own.
TEST_F(ZdtoolTable, ManyThreadsGiveTheBytesOfOne) {
  std::mt19937 random(20260104);
  auto uniform = [&random](double low, double high) {
    return low + (high - low) * std::uniform_real_distribution<double>(0, 1)(random);
  };
  std::string in = "id,note,lat,lon\r\n", out = "id,note,lat,lon,zones,error\n", errors;
  uint64_t line = 2;
  char lat[32], lon[32];
  for (int row = 1; row <= 30000; ++row) {
    const unsigned kind = random() % 100;
    // Notes written as the table writes them back: quoted only when needed.
    const std::string notes[] = {"plain", "", "\"a, b\"", "\"say \"\"x\"\"\"", "\"two\nlines\""};
    const std::string note = notes[random() % 5];
    const std::string id = std::to_string(row);
    std::string zones;
    if (kind < 50) {
      snprintf(lat, sizeof(lat), "%.6f", uniform(0.5, 3.5));
      snprintf(lon, sizeof(lon), "%.6f", uniform(0.5, 9.5));
      zones = "Test/Square";
    } else if (kind < 65) {
      snprintf(lat, sizeof(lat), "%.4f", uniform(56, 59));
      snprintf(lon, sizeof(lon), "%.4f", uniform(56, 59));
      zones = "\"Over/A,Over/B\"";
    } else if (kind < 80) {
      snprintf(lat, sizeof(lat), "%.3f", uniform(-40, -30));
      snprintf(lon, sizeof(lon), "%.3f", uniform(-110, -100));
      zones = "Etc/GMT+7";
    } else if (kind < 85) {
      in += kind % 2 ? "\n" : "\r\n";  // blank: no row
      ++line;
      continue;
    } else if (kind < 92) {
      in += id + "," + note + ",north,5\r\n";
      out += id + "," + note + ",north,5,,latitude 'north' is not a number\n";
      errors +=
          "zdtool: standard input:" + std::to_string(line) + ": latitude 'north' is not a number\n";
      line += 1 + std::count(note.begin(), note.end(), '\n');
      continue;
    } else {
      in += id + ",1,2\n";
      out += ",,,,,\"the row has 3 fields, the header 4\"\n";
      errors += "zdtool: standard input:" + std::to_string(line) +
                ": the row has 3 fields, the header 4\n";
      ++line;
      continue;
    }
    in += id + "," + note + "," + lat + "," + lon + (kind % 3 ? "\n" : "\r\n");
    out += id + "," + note + "," + lat + "," + lon + "," + zones + ",\n";
    line += 1 + std::count(note.begin(), note.end(), '\n');
    if (row == 15000) {  // a row past the limit, with a quoted line break
      in += "x,\"" + std::string(zelk::tool::kMaxRecordBytes, 'q') + "\n\",1,2\n";
      out += ",,,,,the row is longer than 1048576 bytes\n";
      errors += "zdtool: standard input:" + std::to_string(line) +
                ": the row is longer than 1048576 bytes\n";
      line += 2;
    }
  }
  tooltest::Spit(Path("large.csv"), in);
  std::vector<tooltest::Run> runs;
  for (const char* jobs : {"1", "2", "3", "8"}) {
    runs.push_back(tooltest::RunTool({kTool, "lookup", db_, "--csv", "-j", jobs}, in));
  }
  // Where two long texts part (a whole one would flood the log).
  auto differ = [](const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    return a.substr(at, 80) + "\n  vs\n" + b.substr(at, 80);
  };
  EXPECT_EQ(runs[0].status, 1);
  EXPECT_TRUE(runs[0].out == out) << differ(runs[0].out, out);
  EXPECT_TRUE(runs[0].err == errors) << differ(runs[0].err, errors);
  for (size_t i = 1; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_EQ(runs[i].status, runs[0].status);
    EXPECT_TRUE(runs[i].out == runs[0].out) << differ(runs[i].out, runs[0].out);
    EXPECT_TRUE(runs[i].err == runs[0].err) << differ(runs[i].err, runs[0].err);
  }
}

// zdtool zones: each id of the index's zone records once, sorted; the zone
// module's note only with --verbose.
TEST_F(ZdtoolTable, ZonesListsEachIdOnceSorted) {
  const std::string listed = "Over/A\nOver/B\nTest/Island\nTest/Multi\nTest/Square\nTri/Angle\n";
  const ToolRun run = Tool({"zones", db_});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, listed);  // Test/Multi once for its two polygons, Test/Nowhere not
  EXPECT_EQ(run.err, "");
  const ToolRun piped = Tool({"zones", "-", "--verbose"}, Slurp(db_));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, listed);
  EXPECT_NE(piped.err.find(" , open file : /proc/self/fd/"), std::string::npos) << piped.err;

  // A zone record whose id cannot be read (a reference to a length above
  // 256) is named; the others are listed.
  zdtest::FileParts parts;
  // Record 0 refers to the number 300 at offset 6; record 2 is "A/B".
  parts.metadata = zdtest::Bytes().Reference(6).Inline("A/B").Unsigned(300);
  for (const int32_t zoneStep : {0, 2}) {
    parts.index.Signed(0).Signed(0).Signed(10).Signed(10).Signed(zoneStep).Unsigned(0);
  }
  parts.data.Unsigned(4);  // a square, vertex steps of latitude and longitude
  for (const int32_t step : {0, 0, 0, 10, 10, 0, 0, -10}) parts.data.Signed(step);
  const std::vector<uint8_t> bytes = zdtest::Compose(parts);
  tooltest::Spit(Path("damaged.bin"), std::string(bytes.begin(), bytes.end()));
  const ToolRun damaged = Tool({"zones", Path("damaged.bin")});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out, "A/B\n");
  EXPECT_EQ(damaged.err, "zdtool: the id of the zone record at offset 0 cannot be read\n");
}

}  // namespace
