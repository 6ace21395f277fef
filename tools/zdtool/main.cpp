// zdtool: builds zone database files from GeoJSON and inspects them.
//
//   zdtool build IN OUT [options]   GeoJSON in, database out
//   zdtool info FILE                header, regions, counts, digest
//   zdtool lookup DB LAT LON        zones holding one point, or the fallback
//   zdtool lookup DB [FILE|-]       one answer line per point read
//   zdtool verify FILE              exit status tells valid, damaged, digest
//   zdtool index DB [OUT]           writes the database's index file
//   zdtool zones DB                 the ids of the zones the database holds
//
// Answers go to standard output and nothing else does; notes, progress and
// errors go to standard error. The zone module's note on every open is left
// out unless asked for (lookup and zones --verbose). Exit statuses: 0 done, 1 failed, 2 usage error
// (verify adds 3 and 4). Every command takes --help and --version.

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/output_file.h"
#include "common/point_input.h"
#include "common/tool_cli.h"
#include "timezone/etc_area.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "zdtool/answer_format.h"
#include "zdtool/atomic_file.h"
#include "zdtool/batch_lookup.h"
#include "zdtool/database_inspector.h"
#include "zdtool/geojson_import.h"
#include "zdtool/index_command.h"
#include "zdtool/nearest_zone.h"
#include "zdtool/zones_command.h"

namespace {

using zelk::tool::kExitFailure;
using zelk::tool::kExitOk;
using zelk::tool::kExitUsage;

// Passed to the shared message, version and closing helpers. The progress, summary and
// refused-index notes spell "zdtool: " out in their own format strings, so a changed name has to
// be changed there as well.
constexpr const char* kTool = "zdtool";
// Verify's own outcomes, kept apart from 1 (cannot be read) and 2 (usage) so that a script can
// tell them apart. kUsage and kVerifyUsage state the same numbers as text, so all of them change
// together.
constexpr int kExitDamaged = 3;
constexpr int kExitDigestWrong = 4;

constexpr const char* kUsage =
    "usage: zdtool COMMAND ARGUMENTS...\n"
    "\n"
    "Builds zone database files from GeoJSON and inspects them.\n"
    "\n"
    "commands:\n"
    "  build IN OUT [options]  write the database of the GeoJSON IN to OUT\n"
    "  info FILE               header, regions, counts and digest of a database\n"
    "  lookup DB LAT LON       the zones holding one point, or its fallback zone\n"
    "  lookup DB [FILE|-]      the zones of every point read (default: standard input)\n"
    "  verify FILE             check a database; the exit status tells the outcome\n"
    "  index DB [OUT]          write the index file of a database (default DB.idx)\n"
    "  zones DB                the ids of the zones a database holds, sorted\n"
    "  help [COMMAND]          this text, or a command's\n"
    "\n"
    "options of every command:\n"
    "  --help                  print the usage to standard output and exit 0\n"
    "  --version               print the version and exit 0\n"
    "\n"
    "A FILE named '-' is standard input (or standard output for OUT).\n"
    "Answers go to standard output; notes, progress and errors to standard error.\n"
    "Lookups also read tables (CSV, TSV) and find the nearest zone at sea.\n"
    "Exit status: 0 done, 1 failed, 2 usage error; verify adds 3 and 4.\n"
    "'zdtool COMMAND --help' describes each command.\n";

// The ranges and defaults given here are plain text. The ranges are enforced by the ParseInteger
// calls in Build and the defaults come from BuildOptions, so a change to either needs the matching
// line here.
constexpr const char* kBuildUsage =
    "usage: zdtool build IN OUT [options]\n"
    "\n"
    "Reads GeoJSON (a FeatureCollection, one Feature, or Features one per line or\n"
    "RS-separated) from IN and writes a zone database to OUT. IN '-' is standard\n"
    "input, OUT '-' standard output. OUT is replaced only when the build succeeds,\n"
    "through a temporary file and a rename; a symbolic link is followed, and a\n"
    "directory, FIFO, socket or device at OUT is an error. Polygon and\n"
    "MultiPolygon geometries are read; a ring that crosses the antimeridian (a\n"
    "longitude step of more than 180 degrees between neighbouring positions) is\n"
    "refused with its feature and ring named: split it at +-180 (RFC 7946 3.1.9).\n"
    "\n"
    "options:\n"
    "  --id-property NAME       property holding the zone id (default: tzid)\n"
    "  --fields NAME[,NAME...]  fields of a zone record; the first takes the zone\n"
    "                           id, the others the properties of the same name\n"
    "                           (default: the id property alone)\n"
    "  --notice TEXT            notice text, at most 255 bytes (default: empty)\n"
    "  --precision 1..31        coordinate precision (default: 21)\n"
    "  --db-version 0..255      database version byte (default: 0)\n"
    "  --table-type 0..255      table type byte (default: 0)\n"
    "  --allow-empty            write a database even when no zone was built\n"
    "                           (default: that is an error)\n"
    "  --quiet                  no progress and no summary on standard error\n"
    "                           (default: progress every second and a summary)\n"
    "  --help                   print this text and exit 0\n"
    "  --version                print the version and exit 0\n"
    "\n"
    "Exit status: 0 written, 1 failed (nothing written), 2 usage error.\n";

constexpr const char* kInfoUsage =
    "usage: zdtool info FILE\n"
    "\n"
    "Prints the header, the regions, the numbers of index entries, zones and\n"
    "vertices, the structure check and the digest of the database FILE ('-':\n"
    "standard input) to standard output, one 'name: value' a line. Coordinates\n"
    "and the safezone of lookups are in degrees; the line 'units' gives the size\n"
    "of one stored unit in degrees, the line 'safezone, no polygon examined' the\n"
    "safezone the zone module gives a point that no zone's bounding box holds\n"
    "(the largest distance there is; zdtool lookup prints 'none' then). 'index\n"
    "entries' and 'index region' are the database's own; for a FILE that is a\n"
    "regular file and whose structure holds, the line 'index file' tells whether\n"
    "FILE.idx is FILE's index file, which zdtool lookup then maps, or why it is\n"
    "not used (as for zdtool lookup: another user's file, or one that its group\n"
    "or others may write, is not).\n"
    "\n"
    "options:\n"
    "  --help     print this text and exit 0\n"
    "  --version  print the version and exit 0\n"
    "\n"
    "Exit status: 0 printed (also for a damaged file: see 'structure' and\n"
    "'digest'), 1 the file cannot be read, 2 usage error.\n";

// The limits in this text are literals, while Lookup checks against zdtool::kMaxJobs and
// zdtool::kMaxDistanceKm. If one of those constants moves, this text has to follow, and for the
// distance the message in Lookup too.
constexpr const char* kLookupUsage =
    "usage: zdtool lookup DB LAT LON [options]\n"
    "       zdtool lookup DB [FILE|-] [options]\n"
    "\n"
    "Looks points up in the database DB ('-': read from standard input, when the\n"
    "points come from a FILE). LAT is -90..90 and LON -180..180, in degrees.\n"
    "A DB that is a FIFO is read whole, as standard input is: zdtool waits for\n"
    "its writer, as cat does, and reads until the writer closes it.\n"
    "\n"
    "One point (LAT LON given): one line 'ZONE<TAB>CODE' per zone holding it, in\n"
    "result order (CODE: In zone; Target point is border vertex; Target point is\n"
    "on border), or 'ZONE<TAB>fallback' with the longitude band's zone (quoted, as\n"
    "the zone module answers it) when none does (with --nearest and a zone within\n"
    "reach: 'ZONE<TAB>nearest, D km'); then 'safezone<TAB>D degrees', the\n"
    "distance to the nearest polygon edge examined (0 on a border), or\n"
    "'safezone<TAB>none (no polygon examined)' where no zone's bounding box holds\n"
    "the point (at sea, mostly).\n"
    "\n"
    "Many points (FILE, '-' or nothing: standard input): one 'LAT LON' a line,\n"
    "decimal numbers, blanks or one comma between them; '#' starts a comment;\n"
    "blank lines are skipped; a UTF-8 byte-order mark at the start is skipped.\n"
    "One answer line per point, in input order, written as soon as the input\n"
    "pauses: 'LAT<TAB>LON<TAB>ZONES' with LAT and LON as written and ZONES the\n"
    "zone ids comma-separated in result order (overlapping zones: each of them),\n"
    "or the longitude band's id without quotes (Etc/GMT+2) when no zone holds the\n"
    "point; then the columns asked for, each after a tab. A bad line (not two\n"
    "numbers, hexadecimal, out of range, NaN, infinite, longer than 4096 bytes)\n"
    "gets one error line with its line number on standard error and no answer\n"
    "line (with --json: the record {\"line\":N,\"error\":\"WHY\"} in its place); the\n"
    "run goes on.\n"
    "\n"
    "Tables (--csv, --tsv or --delimiter): the first line is a header naming the\n"
    "columns, and each line after it a row (blank lines are skipped). LAT and LON\n"
    "are the fields of the columns --lat and --lon choose. A field that starts\n"
    "with a double quote is quoted: it may hold delimiters, line breaks and\n"
    "quotes (doubled), as RFC 4180 writes them; a CR before a line break is\n"
    "dropped; a UTF-8 byte-order mark at the start is skipped; a row is at most\n"
    "1048576 bytes. Each row is written back in input order with its fields\n"
    "(quoted where they need it, with the input's delimiter), then the columns\n"
    "zones, those asked for, and error (empty), under the input's header with\n"
    "those names added. A bad row (not as many fields as the header, a quote\n"
    "left open, text after a closing quote, a bad LAT or LON, too long) gets one\n"
    "error line with its line number on standard error and, in its place, a row\n"
    "of its fields (empty when they cannot be split), empty answer columns and\n"
    "the error text; so every row in gets one row out. The header's names must\n"
    "differ from the names the answers add. With --json each row is an object\n"
    "of its fields by the header's names, as strings, and the answer members.\n"
    "\n"
    "The columns asked for follow the zones in this order, in every form (as\n"
    "JSON members of the same names):\n"
    "  codes        how each zone holds the point, comma-separated (in JSON an\n"
    "               array): in, vertex (on one of its vertices), border (on one\n"
    "               of its edges), fallback (the band's zone), nearest\n"
    "  safezone     the lookup's distance in degrees to the nearest polygon edge\n"
    "               it examined; empty (JSON null) where it examined none\n"
    "  nearest      true when the zone is the nearest within --nearest KM, else\n"
    "               false\n"
    "  distance_km  the distance to the zone answered: the nearest zone's, 0 for\n"
    "               zones holding the point, empty (JSON null) for the band\n"
    "\n"
    "The lookups go through DB's index file (written by 'zdtool index DB'), mapped\n"
    "at open, or through the same index built in memory, which takes longer;\n"
    "the answers are the same. A DB.idx that is refused (made for another\n"
    "database, damaged, unreadable, or not to be trusted: owned by a user other\n"
    "than this one and root, or writable by its group or others, since such a\n"
    "file could say anything of the database) gets one note on standard error\n"
    "and the index is built in memory. DB is checked as the zone module opens\n"
    "it (its header and the sizes of its regions), not polygon by polygon: a\n"
    "damaged polygon gives shorter answers. A point whose zone has a record\n"
    "that cannot be read gets no answer and one error line on standard error\n"
    "(in the batch form with its line number, and in JSON Lines and tables an\n"
    "error record or row in its place); the run goes on. 'zdtool verify DB'\n"
    "checks every polygon and record.\n"
    "\n"
    "options:\n"
    "  --json          JSON Lines instead: {\"lat\":..,\"lon\":..,\"zones\":[..],\n"
    "                  \"fallback\":true|false}, the band's id unquoted in zones\n"
    "                  (default: the tab-separated lines above)\n"
    "  --csv           the points are a table of comma-separated values\n"
    "  --tsv           the points are a table of tab-separated values\n"
    "  --delimiter C   the points are a table whose fields the byte C separates\n"
    "                  (not a double quote, CR or line break)\n"
    "  --lat COLUMN    the column of a table's latitudes: its name, or its number\n"
    "                  from 1 (default: the one named lat or latitude, in any\n"
    "                  case)\n"
    "  --lon COLUMN    the column of the longitudes (default: the one named lon,\n"
    "                  lng, long or longitude, in any case)\n"
    "  --codes         the column codes\n"
    "  --safezone      the column safezone\n"
    "  --nearest KM    for a point that no zone holds, the zone one of whose\n"
    "                  polygons comes nearest within KM kilometres (0 < KM <=\n"
    "                  20015.1), in place of the band's; the great-circle distance\n"
    "                  on a sphere of radius 6371.0088 km to the edges as the\n"
    "                  lookup draws them (straight in latitude and longitude),\n"
    "                  to within 0.5 m; adds the columns nearest and distance_km\n"
    "  -j, --jobs N    look the points of FILE up on N threads, 1 to 256; the\n"
    "                  output is the same whatever N (default: the number of\n"
    "                  processors this process may use)\n"
    "  --index FILE    the index file to use; one that is missing or refused is\n"
    "                  an error (default: DB.idx when there is one, else the\n"
    "                  index is built in memory; none for a DB read from a pipe)\n"
    "  --no-index      build the index in memory, whatever file there is\n"
    "  --quiet         only errors on standard error (no note of a refused\n"
    "                  DB.idx)\n"
    "  --verbose       also the zone module's note on opening DB ('zonedb.cpp N ,\n"
    "                  open file : DB'; default: left out)\n"
    "  --help          print this text and exit 0\n"
    "  --version       print the version and exit 0\n"
    "\n"
    "Exit status: 0 every point answered, 1 a bad line or row, a zone record\n"
    "that cannot be read, a table whose header does not give the columns, the\n"
    "database cannot be opened or the --index FILE is refused, 2 usage error.\n";

constexpr const char* kZonesUsage =
    "usage: zdtool zones DB\n"
    "\n"
    "Lists the ids of the zones that the database DB ('-': standard input) holds,\n"
    "on standard output: the first field of every zone record that its index\n"
    "names, one a line, sorted by their bytes, each once.\n"
    "\n"
    "options:\n"
    "  --verbose  also the zone module's note on opening DB on standard error\n"
    "             (default: left out)\n"
    "  --help     print this text and exit 0\n"
    "  --version  print the version and exit 0\n"
    "\n"
    "Exit status: 0 listed, 1 the database cannot be opened, or the id of a zone\n"
    "or an index entry cannot be read (the ids that can are listed), 2 usage\n"
    "error.\n";

constexpr const char* kVerifyUsage =
    "usage: zdtool verify FILE\n"
    "\n"
    "Checks the structure of the database FILE ('-': standard input) and its\n"
    "trailing SHA-1 digest. Prints 'FILE: valid' on standard output when both\n"
    "hold; otherwise one line on standard error says what is wrong.\n"
    "\n"
    "options:\n"
    "  --help     print this text and exit 0\n"
    "  --version  print the version and exit 0\n"
    "\n"
    "Exit status:\n"
    "  0  valid: structure and digest hold\n"
    "  1  the file cannot be read\n"
    "  2  usage error\n"
    "  3  damaged: the structure does not hold (the digest is not looked at)\n"
    "  4  the structure holds but the digest does not match the content\n";

// Hands back the status that Failure returns, so a command can report and leave in one statement.
// Verify calls Failure itself where it needs a status of its own.
int Error(const std::string& message) { return zelk::tool::Failure(kTool, message); }

// An empty `command` is for errors met before a command is known, as in Run. The last argument
// then names plain "zdtool", otherwise for example "zdtool build".
int UsageError(const std::string& command, const std::string& message) {
  return zelk::tool::UsageError(kTool, message, command.empty() ? "zdtool" : "zdtool " + command);
}

// A text longer than the output's buffer is written in part before the exit
// closes standard output: a failure then is told here, with its cause.
int Help(const char* text) {
  if (fputs(text, stdout) == EOF || fflush(stdout) != 0)
    return Error("cannot write standard output: " + zelk::tool::ErrnoText());
  return kExitOk;
}

// Accepts a text only when all of it is one decimal number within min..max, and leaves *value
// alone otherwise. With 1..31, "21" passes, "21x" fails because parsing stops at the x, "" fails
// because nothing was parsed, and "32" fails on the range.
bool ParseInteger(const char* text, long min, long max, long* value) {
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const long parsed = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

// Splits at every comma and keeps empty items: "a,,b" gives three items, the middle one empty. The
// result is never empty, since a text without a comma, even "", gives one item.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // For the last item `comma` is npos, and npos - start is still at least the length of what
    // remains, so substr stops at the end. For "tzid,name" the first pass takes 4 bytes from 0,
    // the second starts at 5 and takes "name".
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// Arguments of the commands whose operands may be negative numbers: --help,
// --version, the listed flags and the listed valued options ("--name VALUE"
// or "--name=VALUE", the last one given wins) are options, "--" ends them,
// anything else (negative numbers and "-" included) is an operand. Returns
// kExitOk to go on, or the status to exit with (help and version printed, or
// a usage error).
int SplitArguments(int argc, char** argv, const char* command, const char* usage,
                   const std::vector<std::string>& flags, std::vector<std::string>* operands,
                   std::vector<std::string>* setFlags, bool* done,
                   const std::vector<std::string>& valued = {},
                   std::vector<std::pair<std::string, std::string>>* values = nullptr) {
  *done = false;
  bool optionsEnd = false;
  // Starts at 1 because argv[0] is the command's own word, which Run leaves in front.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The operand test comes before any option is looked at, so "-33.9" and "-.5" are recognised
    // by their second character and can't be mistaken for options. An empty argument counts as an
    // operand too. "--" gets past this test, as its second character is a dash.
    if (optionsEnd || arg == "-" || arg.size() < 2 || arg[0] != '-' ||
        (arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.') {
      operands->push_back(arg);
      continue;
    }
    // Cuts at the first '=' only, so "--index=a=b" has the name "--index" and the value "a=b".
    // Without an '=' the name is the whole argument.
    const std::string name = arg.substr(0, arg.find('='));
    bool takesValue = false;
    // Names are compared whole, so abbreviations are not accepted here, unlike in Build, where
    // getopt_long takes an unambiguous prefix.
    for (const std::string& option : valued) takesValue = takesValue || name == option;
    // A caller that passes a non-empty `valued` must pass `values` as well, because it is
    // dereferenced below. With the default empty list this branch is never entered, so the null
    // default is enough for commands that have only flags.
    if (takesValue) {
      if (name.size() < arg.size()) {
        values->emplace_back(name, arg.substr(name.size() + 1));
      } else if (i + 1 < argc) {
        // Takes the next argument whatever it looks like, so "--nearest -5" hands "-5" on as the
        // value and leaves the refusal to the caller. Stepping i keeps the value from being read
        // again as an operand.
        values->emplace_back(name, argv[++i]);
      } else {
        *done = true;
        return UsageError(command, name + " needs a value");
      }
      // Catches both "--index=" and an empty next argument. Lookup relies on this when it reads
      // the first byte of the --delimiter value.
      if (values->back().second.empty()) {
        *done = true;
        return UsageError(command, name + " needs a value");
      }
      continue;
    }
    // Only the first "--" ends the options. A later one meets optionsEnd in the operand test above
    // and is kept as an operand.
    if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "--help" || arg == "-h") {
      *done = true;
      return Help(usage);
    } else if (arg == "--version") {
      *done = true;
      return zelk::tool::PrintVersion(kTool);
    } else {
      bool known = false;
      // Compares the whole argument, not `name`, so a flag given a value, such as "--json=1", is
      // an unknown option and not a silently accepted flag.
      for (const std::string& flag : flags) known = known || arg == flag;
      if (!known) {
        *done = true;
        return UsageError(command, "unknown option " + arg);
      }
      setFlags->push_back(arg);
    }
  }
  // Printing the help can return this same status, so callers decide by *done whether to stop and
  // not by comparing the status.
  return kExitOk;
}

// Parses with getopt_long, as its operands are paths and not numbers that may be negative.
// Everything that can be judged from the arguments is refused before BuildDatabase starts reading.
// From then on a failure is an Error and no longer a usage error.
int Build(int argc, char** argv) {
  enum {
    // Numbering starts at 1 and stays far below the character codes, so no value collides with 'h'
    // or with the '?' that getopt_long returns for an argument it rejects.
    kIdProperty = 1,
    kFields,
    kNotice,
    kPrecision,
    kDbVersion,
    kTableType,
    kAllowEmpty,
    kQuiet,
    kHelp,
    kVersion
  };
  static const option kOptions[] = {
      {"id-property", required_argument, nullptr, kIdProperty},
      {"fields", required_argument, nullptr, kFields},
      {"notice", required_argument, nullptr, kNotice},
      {"precision", required_argument, nullptr, kPrecision},
      {"db-version", required_argument, nullptr, kDbVersion},
      {"table-type", required_argument, nullptr, kTableType},
      {"allow-empty", no_argument, nullptr, kAllowEmpty},
      {"quiet", no_argument, nullptr, kQuiet},
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  zdtool::BuildOptions options;
  bool quiet = false;
  long number;
  // Silences getopt's own message, since the default case below prints one in the tool's form and
  // otherwise there would be two.
  opterr = 0;
  // Scanning begins after argv[0], which here is the word "build" and takes the place of the
  // program name.
  optind = 1;
  int option;
  while ((option = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
    switch (option) {
      case kIdProperty:
        options.idProperty = optarg;
        break;
      case kFields:
        options.fieldNames = SplitList(optarg);
        break;
      case kNotice:
        options.notice = optarg;
        break;
      case kPrecision:
        // CheckHeader enforces the same 1..31 when the file is built. Testing it here makes a bad
        // value a usage error before any input is read, and makes the narrowing to uint8_t below
        // lossless.
        if (!ParseInteger(optarg, 1, 31, &number))
          return UsageError("build", "--precision takes 1 to 31");
        options.precision = static_cast<uint8_t>(number);
        break;
      case kDbVersion:
        // The value is stored as one header byte, so the range has to be checked on the long,
        // before the cast could wrap it: 256 would become 0.
        if (!ParseInteger(optarg, 0, 255, &number))
          return UsageError("build", "--db-version takes 0 to 255");
        options.version = static_cast<uint8_t>(number);
        break;
      case kTableType:
        if (!ParseInteger(optarg, 0, 255, &number))
          return UsageError("build", "--table-type takes 0 to 255");
        options.tableType = static_cast<uint8_t>(number);
        break;
      case kAllowEmpty:
        options.allowEmpty = true;
        break;
      case kQuiet:
        quiet = true;
        break;
      case 'h':
      case kHelp:
        // Arguments are handled in order, so help is printed as soon as it is reached. An invalid
        // value standing before it, as in "--precision 99 --help", is still reported as an error.
        return Help(kBuildUsage);
      case kVersion:
        return zelk::tool::PrintVersion(kTool);
      default:
        // For an unknown long option, or one that lacks its value, getopt_long has already moved
        // past the argument, so the offending text stands just before optind.
        return UsageError("build", std::string("unknown or incomplete option ") + argv[optind - 1]);
    }
  }
  // optind is now at the first operand, as glibc's getopt_long moves operands behind the options
  // while it scans. The paths may therefore stand before, between or after the options.
  if (argc - optind != 2) return UsageError("build", "build takes an input and an output path");
  const std::string input = argv[optind];
  const std::string output = argv[optind + 1];

  using Clock = std::chrono::steady_clock;
  // The first report is due after a full second, so a build that finishes sooner prints only its
  // summary.
  Clock::time_point nextReport = Clock::now() + std::chrono::seconds(1);
  // Called from inside BuildDatabase. It captures `quiet` and `nextReport` by reference, which
  // holds because both outlive that call.
  auto progress = [&](const zdtool::BuildStats& stats) {
    if (quiet || Clock::now() < nextReport) return;
    // The next second counts from now and not from the missed deadline, so a slow feature causes
    // no burst of lines. If a report was due at 1.0 s and the feature ends at 3.4 s, one line is
    // printed and the next is due at 4.4 s.
    nextReport = Clock::now() + std::chrono::seconds(1);
    fprintf(stderr, "zdtool: %" PRIu64 " features, %" PRIu64 " rings, %" PRIu64 " vertices read\n",
            stats.features, stats.rings, stats.vertices);
  };

  zdtool::BuildStats stats;
  std::string error;
  if (!zdtool::BuildDatabase(input, output, options, progress, &stats, &error)) return Error(error);
  if (!quiet) {
    // Goes to standard error because OUT may be '-', in which case standard output carries the
    // database itself.
    fprintf(stderr,
            "zdtool: wrote %s: %" PRIu64 " zones, %" PRIu64 " index entries, %" PRIu64
            " vertices, %" PRIu64 " bytes (%" PRIu64 " features, %" PRIu64
            " without geometry, %" PRIu64 " rings dropped)\n",
            output == "-" ? "standard output" : output.c_str(), stats.zones, stats.entries,
            stats.vertices, stats.bytes, stats.features, stats.featuresWithoutGeometry,
            stats.droppedRings);
  }
  return kExitOk;
}

// The index files zdtool maps: regular files of this user's or root's that
// neither their group nor others may write. The checks of a file bind it to
// its database but do not prove what it says of the cells; a file someone
// else may write could change answers.
ZDIndexPolicy TrustedIndexFiles() {
  ZDIndexPolicy policy{true, false, 0};
  policy.rootFilesToo = true;
  return policy;
}

// Maps the index file at `path` for the database under that rule; else
// *why says why it is not used.
bool AttachTrustedIndexFile(ZDDatabase* db, const std::string& path, ZDIndexStatus* status,
                            std::string* why) {
  // One policy object serves both the attempt and the question why it failed, so the reason given
  // below is judged by the same rule as the refusal.
  const ZDIndexPolicy policy = TrustedIndexFiles();
  *status = ZDAttachIndexFileWith(db, path.c_str(), &policy);
  if (*status == ZDIndexStatus::Ok) return true;
  // Asked only after a failure, and used only when the status is Untrusted and there is a text.
  // Any other refusal, such as a missing file, gets the general wording of its status. On success
  // *why is left as it was.
  const char* reason = ZDUntrustedReason(path.c_str(), &policy);
  *why = *status == ZDIndexStatus::Untrusted && reason[0] != '\0'
             ? std::string("not trusted: ") + reason
             : std::string(ZDIndexStatusToString(*status));
  return false;
}

// False means only that the bytes could not be read. A damaged database still returns true, with
// the fault in the report, so Info can print it and Verify can turn it into an exit status.
bool Inspect(const std::string& path, zdtool::DatabaseReport* report, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!zdtool::ReadWholeFile(path, &bytes, error)) return false;
  *report = zdtool::InspectDatabase(bytes);
  return true;
}

// Prints whatever part of the report is filled in and returns success even for a damaged file.
// Only a wrong call or an unreadable file ends it early, so scripts that need a verdict should use
// Verify's exit status.
int Info(int argc, char** argv) {
  std::vector<std::string> operands, flags;
  bool done;
  const int status = SplitArguments(argc, argv, "info", kInfoUsage, {}, &operands, &flags, &done);
  if (done) return status;
  if (operands.size() != 1) return UsageError("info", "info takes one file");
  zdtool::DatabaseReport report;
  std::string error;
  if (!Inspect(operands[0], &report, &error)) return Error(error);

  printf("file size: %" PRIu64 " bytes\n", report.fileSize);
  // Without a readable header the fields below hold only their defaults, and printing them would
  // pass those off as the file's contents.
  if (report.headerRead) {
    printf("table type: %u\nversion: %u\nprecision: %u\n", report.tableType, report.version,
           report.precision);
    // The precision is a raw byte from the file and may be anything from 0 to 255. Outside 1..31
    // the unit sizes mean nothing, so both lines are left out.
    if (report.precision >= 1 && report.precision <= 31) {
      // At precision 21 the scale is 2^20 = 1048576, so a latitude unit is 90 / 1048576 =
      // 8.58306885e-05 degrees and a longitude unit 180 / 1048576 = 0.000171661377 degrees.
      const double scale = std::ldexp(1.0, report.precision - 1);
      printf("units: latitude %.9g degrees, longitude %.9g degrees\n", 90.0 / scale, 180.0 / scale);
      printf("safezone, no polygon examined: %.9g degrees\n",
             static_cast<double>(zdtool::NoPolygonSafezone(report.precision)));
    }
    printf("fields: %zu\n", report.fieldNames.size());
    for (size_t i = 0; i < report.fieldNames.size(); ++i)
      printf("  %zu: %s\n", i, report.fieldNames[i].c_str());
    printf("notice: %s\n", report.notice.c_str());
    printf("index region: offset %u, %u bytes\n", report.indexOffset, report.indexSize);
    // The sum is widened because a damaged header can claim sizes whose total passes 32 bits:
    // offset 40 plus size 4294967290 would wrap to 34 instead of giving 4294967330.
    printf("metadata region: offset %" PRIu64 ", %u bytes\n",
           static_cast<uint64_t>(report.indexOffset) + report.indexSize, report.metadataSize);
    printf("polygon data region: offset %" PRIu64 ", %u bytes\n",
           static_cast<uint64_t>(report.indexOffset) + report.indexSize + report.metadataSize,
           report.dataSize);
    printf("index entries: %" PRIu64 "\nzones: %" PRIu64 "\nvertices: %" PRIu64 "\n",
           report.entries, report.zones, report.vertices);
  }
  // The temporary string behind c_str() lives until the end of the whole printf statement, so the
  // pointer is good for the call. It must not be moved into a variable of its own.
  printf("structure: %s\n",
         report.structureValid ? "valid" : ("damaged: " + report.problem).c_str());
  // 20 bytes of digest and at least one byte before them. In a shorter file there is nothing for a
  // stored digest to cover, and the line is left out.
  if (report.fileSize >= 21) {
    printf("digest: %s (stored %s, computed %s)\n", report.digestValid ? "valid" : "INVALID",
           zdtool::Hex(report.storedDigest, 20).c_str(),
           zdtool::Hex(report.computedDigest, 20).c_str());
  }
  // The index file a lookup of this database would map.
  struct stat st;
  // Standard input has no name to put ".idx" behind, and OpenDatabase looks for the neighbouring
  // file only beside a regular file. These conditions keep this line in step with what a lookup
  // does.
  if (report.structureValid && operands[0] != "-" && stat(operands[0].c_str(), &st) == 0 &&
      S_ISREG(st.st_mode)) {
    const std::string beside = operands[0] + ".idx";
    // The starting status is what gets reported when the database cannot be opened again just
    // below. Without it the test after the block would read an unset value.
    ZDIndexStatus status = ZDIndexStatus::Unreadable;
    std::string why = ZDIndexStatusToString(status);
    if (ZDDatabase* db = ZDOpenDatabaseUnindexed(operands[0].c_str())) {
      // Really attaches the index, under the same rule as a lookup, so the line printed is the
      // outcome of a trial and not of a mere look at the file. The result is read from `status`
      // and `why`.
      AttachTrustedIndexFile(db, beside, &status, &why);
      ZDCloseDatabase(db);
    }
    if (status == ZDIndexStatus::Ok) {
      printf("index file: %s: ok (lookups map it)\n", beside.c_str());
    } else {
      printf("index file: %s: %s (lookups build the index in memory)\n", beside.c_str(),
             why.c_str());
    }
  }
  return kExitOk;
}

// Reports the first thing that fails, in a fixed order: reading, structure, digest. A file that is
// both damaged and has a wrong digest therefore exits with 3, and 4 implies that the structure
// holds.
int Verify(int argc, char** argv) {
  std::vector<std::string> operands, flags;
  bool done;
  const int status =
      SplitArguments(argc, argv, "verify", kVerifyUsage, {}, &operands, &flags, &done);
  if (done) return status;
  if (operands.size() != 1) return UsageError("verify", "verify takes one file");
  const std::string& path = operands[0];
  const std::string name = path == "-" ? "standard input" : path;
  zdtool::DatabaseReport report;
  std::string error;
  if (!Inspect(path, &report, &error)) return Error(error);
  if (!report.structureValid) {
    // The status that Failure returns is dropped on purpose, since the caller must see
    // kExitDamaged instead.
    zelk::tool::Failure(kTool, name + ": damaged: " + report.problem);
    return kExitDamaged;
  }
  if (!report.digestValid) {
    zelk::tool::Failure(kTool, name + ": digest does not match the content");
    return kExitDigestWrong;
  }
  printf("%s: valid\n", name.c_str());
  return kExitOk;
}

// The index a lookup's database opens with.
struct IndexChoice {
  enum Kind {
    kBeside,  // DB.idx when it is there and accepted, else built in memory
    kNamed,   // the file at `path`, or an error
    kMemory,  // built in memory
    kNone,    // none: the database is read through, not looked up in
  } kind = kBeside;
  // Read for kNamed only. For kBeside the name is derived from the database's path in
  // OpenDatabase::Open.
  std::string path;
  bool quiet = false;  // no note for a DB.idx that is refused
};

// An open database, from a regular file in place or, for standard input and
// other streams, from a copy in memory, with its index.
class OpenDatabase {
 public:
  // Undoes Open in reverse: the database first, then the descriptor whose /proc name it may have
  // been opened through. It also cleans up after an Open that failed halfway.
  ~OpenDatabase() {
    ZDCloseDatabase(db_);
    if (copy_ >= 0) close(copy_);
  }

  // Finds a name the zone module can open, opens it without an index, then settles the index by
  // `index`. Call it once per object, since a second call would overwrite the database and
  // descriptor held. On false *error holds the message, and the destructor releases what was
  // acquired.
  bool Open(const std::string& path, const IndexChoice& index, std::string* error) {
    // The name given to the module. For a copied stream it becomes the copy's /proc name, while
    // `path` stays as the user wrote it, for the messages and for DB.idx.
    std::string mapped = path;
    bool regular = false;  // DB.idx is looked for beside a regular file only
    if (path == "-") {
      if (!CopyToMemory(STDIN_FILENO, "standard input", &mapped, error)) return false;
    } else {
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return Fail(error, "cannot open " + path + ": " + zelk::tool::ErrnoText());
      struct stat st;
      if (fstat(fd, &st) != 0) {
        close(fd);
        return Fail(error, "cannot open " + path + ": " + zelk::tool::ErrnoText());
      }
      if (S_ISFIFO(st.st_mode)) {
        // A FIFO is read whole, as standard input is, once a writer has
        // come: the open does not wait for one (a writer may come, fill the
        // pipe and leave before a blocking open would return, which would
        // then wait for another), the reads do (see CopyToMemory).
        const bool copied = CopyToMemory(fd, path, &mapped, error, /*fifo=*/true);
        close(fd);
        if (!copied) return false;
      } else {
        // The descriptor served only to learn the kind of file. A regular file is opened again by
        // name below, in place and without a copy.
        close(fd);
        regular = S_ISREG(st.st_mode);
        if (!regular) {
          return Fail(error, "cannot open " + path + ": it " +
                                 zelk::tool::DescribeFileType(st.st_mode) +
                                 ", not a zone database file");
        }
      }
    }
    // Opened without an index because the choice is made below. A kNone caller must not pay for
    // building one.
    db_ = ZDOpenDatabaseUnindexed(mapped.c_str());
    if (db_ == nullptr) {
      return Fail(error, (path == "-" ? std::string("standard input") : path) +
                             " is not a zone database (see zdtool verify)");
    }
    if (index.kind == IndexChoice::kNone) return true;
    ZDIndexStatus status;
    std::string why;
    if (index.kind == IndexChoice::kNamed) {
      // A file named by the user is used or the open fails. Falling back to memory would hide that
      // the requested file was refused. This works for a database from a stream too, as no
      // neighbouring name is needed.
      if (AttachTrustedIndexFile(db_, index.path, &status, &why)) return true;
      return Fail(error, "cannot use the index file " + index.path + ": " + why +
                             " (zdtool index writes it; --no-index builds the index in memory)");
    }
    if (index.kind == IndexChoice::kBeside && regular) {
      const std::string beside = path + ".idx";
      if (AttachTrustedIndexFile(db_, beside, &status, &why)) return true;
      // A missing DB.idx is an ordinary case and passes without a word. Only a file that exists
      // but is refused gets the note, and both cases go on to build the index in memory.
      if (status != ZDIndexStatus::Missing && !index.quiet) {
        fprintf(stderr, "zdtool: not using the index file %s: %s; building the index in memory\n",
                beside.c_str(), why.c_str());
      }
    }
    // Without an index (a database that does not suit one, or no memory)
    // the lookups scan, with the same answers.
    ZDBuildIndex(db_);
    return true;
  }

  // Null until Open has succeeded. The pointer belongs to this object, so whatever keeps it, such
  // as NearestZones in Lookup, must be gone first.
  const ZDDatabase* get() const { return db_; }

 private:
  static bool Fail(std::string* error, const std::string& message) {
    *error = message;
    return false;
  }

  // Copies everything `from` gives until its end. On a FIFO opened without
  // waiting for a writer (`fifo`), a read finds the end at once while no
  // writer has come yet; poll() waits: Linux reports a FIFO's hang-up to a
  // reader only after a writer has opened it since the reader did, so each
  // read follows data, or the end of a writer that came.
  bool CopyToMemory(int from, const std::string& name, std::string* mapped, std::string* error,
                    bool fifo = false) {
    // An anonymous file in memory, which unlike a pipe has a size and can be opened by name. The
    // descriptor goes straight into the member, so the destructor closes it on every error path
    // below.
    copy_ = memfd_create("zdtool-database", MFD_CLOEXEC);
    if (copy_ < 0) return Fail(error, "cannot hold " + name + ": " + zelk::tool::ErrnoText());
    char buffer[1 << 16];
    // Standard input is read at once. Only a FIFO opened without blocking has to poll before its
    // very first read, or a missing writer would look like the end of the data.
    bool wait = fifo;
    while (true) {
      if (wait) {
        pollfd ready = {from, POLLIN, 0};
        // The timeout of -1 means no limit. After an interrupted wait the loop comes back here, as
        // `wait` is still set, and does not go on to the read.
        if (poll(&ready, 1, -1) < 0) {
          if (errno == EINTR) continue;
          return Fail(error, "cannot read " + name + ": " + zelk::tool::ErrnoText());
        }
      }
      const ssize_t got = read(from, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      // Nothing yet on a non-blocking descriptor: wait for data, or for the
      // writer to have gone.
      wait = fifo || (got < 0 && errno == EAGAIN);
      // Goes round again with `wait` now set, so a non-blocking standard input is polled and not
      // spun on. This has to be tested before the general error line below, which would otherwise
      // end the copy.
      if (got < 0 && errno == EAGAIN) continue;
      if (got < 0) return Fail(error, "cannot read " + name + ": " + zelk::tool::ErrnoText());
      if (got == 0) break;
      // write may take less than it is offered. If 65536 bytes were read and the first write takes
      // 40000, the second starts at offset 40000 with the remaining 25536. An interrupted write is
      // repeated from the same offset.
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = write(copy_, buffer + done, static_cast<size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return Fail(error, "cannot hold " + name + ": " + zelk::tool::ErrnoText());
        done += put;
      }
    }
    *mapped = "/proc/self/fd/" + std::to_string(copy_);
    return true;
  }

  ZDDatabase* db_ = nullptr;
  // -1 unless the database came from a stream. It stays open for the object's whole life because
  // the name under /proc/self/fd stands for this descriptor and is gone once it is closed.
  int copy_ = -1;
};

// Supplies the descriptor that LookUpBatch reads points from and closes it afterwards only if it
// was opened here. Standard input is left open.
int LookupMany(const ZDDatabase* db, const std::string& source, const zdtool::BatchOptions& options,
               unsigned jobs) {
  int fd = STDIN_FILENO;
  const std::string name = source == "-" ? "standard input" : source;
  if (source != "-") {
    // Unlike the open of the database this one may block: when the points come from a FIFO, it
    // waits until a writer opens the other end.
    fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("cannot open " + source + ": " + zelk::tool::ErrnoText());
    struct stat st;
    // Opening a directory read-only succeeds and only reading it fails, so it is told apart here
    // with a clear message. If fstat itself fails, the reading is left to find out.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(fd);
      return Error("cannot read " + source + ": it is a directory");
    }
  }
  const int status = zdtool::LookUpBatch(db, fd, name, options, jobs);
  if (fd != STDIN_FILENO) close(fd);
  return status;
}

// The JSON form goes through PointAnswer and returns early. The text form calls the zone module
// directly and always prints codes and safezone, so of the chosen columns it heeds only `nearest`.
int LookupOne(const ZDDatabase* db, const zelk::tool::Point& point,
              const zdtool::BatchOptions& options) {
  if (options.json) {
    zdtool::PointAnswer answer;
    std::string why;
    switch (answer.LookUp(db, point.lat, point.lon, options.columns, &why)) {
      case zdtool::Answered::kYes:
        break;
      case zdtool::Answered::kDamagedRecord:
        return Error(why);
      case zdtool::Answered::kNoMemory:
        return Error("out of memory");
    }
    std::string out = "{\"lat\":";
    zdtool::AppendNumber(point.lat, &out);
    out += ",\"lon\":";
    zdtool::AppendNumber(point.lon, &out);
    zdtool::AppendJsonAnswer(answer, options.columns, &out);
    fputs(out.c_str(), stdout);
    return kExitOk;
  }
  float safezone = 0;
  // The zone module is asked with floats, while the nearest-zone search further down gets the full
  // doubles of the point.
  const float lat = static_cast<float>(point.lat), lon = static_cast<float>(point.lon);
  // An array closed by a record whose code is End. From here on every way out has to pass through
  // ZDFreeResults.
  ZDResult* results = ZDLookup(db, lat, lon, &safezone);
  if (results == nullptr) return Error("out of memory");
  // A zone without its id: no answer for the point, as in the batch form.
  for (const ZDResult* record = results; record->code != ZDLookupResult::End; ++record) {
    // All records are checked before the first line is printed, so a point gets either its whole
    // answer or only an error. The printing loop below relies on this when it reads values[0].
    if (record->values != nullptr && record->values[0] != nullptr) continue;
    const ZDResult* unreadable = zdtool::FirstUnreadableRecord(db, results);
    // The text is made before the results are freed, since `unreadable` was found among them. When
    // no unreadable record is found, the missing id is put down to memory.
    const std::string why =
        unreadable != nullptr ? zdtool::UnreadableRecordText(*unreadable) : "out of memory";
    ZDFreeResults(results);
    return Error(why);
  }
  // An End record in first place means that no zone holds the point. The nearest zone is then
  // tried, if asked for, and after it the longitude band.
  if (results[0].code == ZDLookupResult::End) {
    const zdtool::NearestZones::Found nearest =
        options.columns.nearest != nullptr ? options.columns.nearest->Find(point.lat, point.lon)
                                           : zdtool::NearestZones::Found{};
    if (nearest.found) {
      // The zone's name is printed by its length, not up to a NUL, because it is held as a pointer
      // and a size. The precision argument of %.*s must be an int, hence the cast.
      printf("%.*s\tnearest, %.3f km\n", static_cast<int>(nearest.zone.size()), nearest.zone.data(),
             nearest.km);
    } else {
      // The longitude comes first here, the other way round from ZDLookup. Both are floats, so the
      // compiler would not notice a swap.
      printf("%s\tfallback\n", GetEtcAreaTimezone(db, lon, lat));
    }
  } else {
    for (const ZDResult* record = results; record->code != ZDLookupResult::End; ++record) {
      printf("%s\t%s\n", record->values[0], ZDLookupResultToString(record->code));
    }
  }
  // An exact comparison of floats is meant: it recognises the one value that stands for "nothing
  // examined" at this precision, the same that Info prints, and is not a threshold on a measured
  // distance.
  if (safezone == zdtool::NoPolygonSafezone(db->precision)) {
    printf("safezone\tnone (no polygon examined)\n");
  } else {
    printf("safezone\t%f degrees\n", safezone);
  }
  ZDFreeResults(results);
  return kExitOk;
}

// A stream that takes every write and keeps nothing: where the zone
// module's open note goes unless it is asked for. Standard error when it
// cannot be had (no memory), so that the note shows rather than the open
// failing.
FILE* NoteSink() {
  // Made once, on first use, and never closed, because the zone module keeps writing to the stream
  // it was given for as long as the process runs.
  static FILE* const sink = [] {
    cookie_io_functions_t functions{};
    // Claims that every byte was written. A smaller count would be taken as a write error on the
    // stream.
    functions.write = [](void*, const char*, size_t size) { return static_cast<ssize_t>(size); };
    FILE* stream = fopencookie(nullptr, "w", functions);
    return stream != nullptr ? stream : stderr;
  }();
  return sink;
}

// --quiet and --verbose: what goes on standard error besides errors.
bool TakeNoteOptions(const std::vector<std::string>& flags, const char* command, bool* quiet,
                     int* status) {
  // Has to run before the database is opened, as the note is written during the open. main has
  // already pointed the module at NoteSink, so --verbose only switches it back to standard error.
  // *status is set only when false is returned.
  bool verbose = false;
  *quiet = false;
  for (const std::string& flag : flags) {
    if (flag == "--quiet") *quiet = true;
    if (flag == "--verbose") verbose = true;
  }
  if (*quiet && verbose) {
    *status = UsageError(command, "--quiet and --verbose cannot both be given");
    return false;
  }
  // The module's note on every open, on standard error, and only if asked.
  if (verbose) ZDSetDiagnosticStream(stderr);
  return true;
}

// Reuses the coordinate parser with the largest distance as its range. That range admits zero and
// negative numbers, so these are refused here. The parser's own message is dropped because the
// caller words its own, and *km changes only on success.
bool ParseKilometres(const std::string& text, double* km) {
  double value = 0;
  std::string why;
  if (!zelk::tool::ParseCoordinate(text, zdtool::kMaxDistanceKm, "distance", &value, &why) ||
      value <= 0) {
    return false;
  }
  *km = value;
  return true;
}

// Works in a fixed order: split and sort the arguments, check how the options fit together, parse
// a single point, and only then open the database. Mistakes in the call are thus reported as usage
// errors before any file is touched.
int Lookup(int argc, char** argv) {
  // "-jN" is "-j N" (before a "--" only).
  std::vector<std::string> split;
  bool optionsEnd = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    optionsEnd = optionsEnd || arg == "--";
    // SplitArguments matches whole option names and would not know "-j8", so it becomes "-j" and
    // "8". The digit test leaves something like "-jx" in one piece, to be reported as an unknown
    // option.
    if (i > 0 && !optionsEnd && arg.size() > 2 && arg.compare(0, 2, "-j") == 0 && arg[2] >= '0' &&
        arg[2] <= '9') {
      split.push_back("-j");
      split.push_back(arg.substr(2));
    } else {
      split.push_back(arg);
    }
  }
  std::vector<char*> args;
  // The pointers lead into the strings of `split`, which must not be changed or grown from here
  // on. SplitArguments wants an argv-like array of char*, hence this second vector.
  for (std::string& arg : split) args.push_back(arg.data());
  // Mirrors the null that ends a real argv. It is not counted: the count passed below is
  // split.size().
  args.push_back(nullptr);

  std::vector<std::string> operands, flags;
  bool done;
  std::vector<std::pair<std::string, std::string>> values;
  const int status = SplitArguments(
      static_cast<int>(split.size()), args.data(), "lookup", kLookupUsage,
      {"--json", "--no-index", "--csv", "--tsv", "--codes", "--safezone", "--quiet", "--verbose"},
      &operands, &flags, &done,
      {"--index", "--jobs", "-j", "--lat", "--lon", "--delimiter", "--nearest"}, &values);
  if (done) return status;
  zdtool::BatchOptions options;
  IndexChoice index;
  std::string delimiterGiven;  // the option that chose the delimiter
  // A delimiter of 0 means that none has been chosen and the points are not a table. The same
  // choice given twice, as "--csv --delimiter ,", is accepted, while "--csv --tsv" is refused.
  auto chooseDelimiter = [&](char delimiter, const std::string& option) {
    if (options.delimiter != 0 && options.delimiter != delimiter) return false;
    options.delimiter = delimiter;
    delimiterGiven = option;
    return true;
  };
  for (const std::string& flag : flags) {
    if (flag == "--json") options.json = true;
    if (flag == "--no-index") index.kind = IndexChoice::kMemory;
    if (flag == "--codes") options.columns.codes = true;
    if (flag == "--safezone") options.columns.safezone = true;
    // The flag's name is tested before the call, so chooseDelimiter runs, and records its choice,
    // only for the flag that was really given.
    if ((flag == "--csv" && !chooseDelimiter(',', flag)) ||
        (flag == "--tsv" && !chooseDelimiter('\t', flag))) {
      return UsageError("lookup", "--csv, --tsv and --delimiter choose one delimiter");
    }
  }
  int noteStatus = kExitOk;
  if (!TakeNoteOptions(flags, "lookup", &index.quiet, &noteStatus)) return noteStatus;
  unsigned jobs = zdtool::DefaultJobs();
  double nearestKm = 0;
  bool columnChosen = false;
  // Runs through the options in the order given, so a repeated one simply overwrites the earlier
  // value. --delimiter differs: its repeats must agree.
  for (const auto& [name, value] : values) {
    if (name == "--index") {
      // The flags were handled before the valued options, so kMemory here means that --no-index
      // was given, wherever it stood on the line.
      if (index.kind == IndexChoice::kMemory)
        return UsageError("lookup", "--index and --no-index cannot both be given");
      index.kind = IndexChoice::kNamed;
      index.path = value;
    } else if (name == "--lat" || name == "--lon") {
      (name == "--lat" ? options.latColumn : options.lonColumn) = value;
      columnChosen = true;
    } else if (name == "--delimiter") {
      const char delimiter = value[0];
      if (value.size() != 1 || delimiter == '"' || delimiter == '\r' || delimiter == '\n')
        return UsageError("lookup",
                          "--delimiter takes one byte, not a double quote, CR or newline");
      if (!chooseDelimiter(delimiter, name))
        return UsageError("lookup", "--csv, --tsv and --delimiter choose one delimiter");
    } else if (name == "--nearest") {
      if (!ParseKilometres(value, &nearestKm))
        return UsageError("lookup",
                          "--nearest takes a distance in kilometres, above 0 and at "
                          "most 20015.1");
    } else {
      // Only --jobs and -j are left for this branch. A new valued option in the list above needs a
      // branch of its own before this one, or its value would be read as a thread count.
      long number;
      if (!ParseInteger(value.c_str(), 1, zdtool::kMaxJobs, &number))
        return UsageError("lookup", "--jobs takes 1 to " + std::to_string(zdtool::kMaxJobs));
      jobs = static_cast<unsigned>(number);
    }
  }
  // Tested after both loops, so --lat may stand before the --csv that gives it a meaning.
  if (columnChosen && options.delimiter == 0)
    return UsageError("lookup", "--lat and --lon choose columns of a table (--csv, --tsv)");
  if (operands.empty() || operands.size() > 3)
    return UsageError("lookup", "lookup takes a database and LAT LON, a FILE or '-'");

  zelk::tool::Point point;
  // Three operands are a database and one point. One or two are a database and a source of points,
  // so a lone coordinate is taken as the name of a file.
  const bool one = operands.size() == 3;
  if (one) {
    if (options.delimiter != 0)
      return UsageError("lookup",
                        delimiterGiven + " reads a table from a FILE or '-', not LAT LON");
    std::string why;
    point.latText = operands[1];
    point.lonText = operands[2];
    if (!zelk::tool::ParseCoordinate(point.latText, 90, "latitude", &point.lat, &why) ||
        !zelk::tool::ParseCoordinate(point.lonText, 180, "longitude", &point.lon, &why)) {
      return UsageError("lookup", why);
    }
  }
  const std::string source = operands.size() == 2 ? operands[1] : "-";
  // With only '-' given, `source` has defaulted to '-' too, so "zdtool lookup -" is refused here.
  // A single point needs no second stream, and its database may come from standard input.
  if (!one && operands[0] == "-" && source == "-") {
    return UsageError("lookup", "the database and the points cannot both come from standard input");
  }

  // Declared before `nearest`, which keeps a pointer to the database. Locals are destroyed in
  // reverse order, so the search goes before the database it reads.
  OpenDatabase db;
  std::string error;
  if (!db.Open(operands[0], index, &error)) return Error(error);
  std::unique_ptr<zdtool::NearestZones> nearest;
  // Zero can only mean that --nearest was not given, as ParseKilometres lets no such value
  // through. The search is set up only on demand, and a null `nearest` column is what turns the
  // feature off elsewhere.
  if (nearestKm > 0) {
    nearest = std::make_unique<zdtool::NearestZones>(db.get(), nearestKm);
    options.columns.nearest = nearest.get();
  }
  return one ? LookupOne(db.get(), point, options) : LookupMany(db.get(), source, options, jobs);
}

int Zones(int argc, char** argv) {
  std::vector<std::string> operands, flags;
  bool done;
  const int status =
      SplitArguments(argc, argv, "zones", kZonesUsage, {"--verbose"}, &operands, &flags, &done);
  if (done) return status;
  if (operands.size() != 1) return UsageError("zones", "zones takes one database");
  // Needed only as a place for TakeNoteOptions to write to. The option list above has no --quiet,
  // so that function finds no conflict here.
  bool quiet;
  int noteStatus = kExitOk;
  if (!TakeNoteOptions(flags, "zones", &quiet, &noteStatus)) return noteStatus;
  IndexChoice index;
  // Listing walks through the records and looks up no point, so neither a DB.idx nor an index in
  // memory would be of use.
  index.kind = IndexChoice::kNone;
  OpenDatabase db;
  std::string error;
  if (!db.Open(operands[0], index, &error)) return Error(error);
  return zdtool::ListZones(db.get());
}

// Handles the options that stand in place of a command, then the help, then the commands. Each
// command gets argc and argv moved on by one, so that its own name is its argv[0], which the
// parsers skip.
int Run(int argc, char** argv) {
  if (argc < 2) return UsageError("", "no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") return Help(kUsage);
  if (command == "--version") return zelk::tool::PrintVersion(kTool);
  if (command == "help") {
    if (argc == 2) return Help(kUsage);
    // Only the first word after "help" counts; further ones are ignored.
    const std::string topic = argv[2];
    if (topic == "build") return Help(kBuildUsage);
    if (topic == "info") return Help(kInfoUsage);
    if (topic == "lookup") return Help(kLookupUsage);
    if (topic == "verify") return Help(kVerifyUsage);
    if (topic == "index") return Help(zdtool::kIndexUsage);
    if (topic == "zones") return Help(kZonesUsage);
    return UsageError("", "no command " + topic);
  }
  // Turns an exception thrown by a command, such as std::bad_alloc, into one error line and an
  // exit status. Control returns to main in the usual way, so standard output is still closed and
  // checked.
  try {
    if (command == "build") return Build(argc - 1, argv + 1);
    if (command == "info") return Info(argc - 1, argv + 1);
    if (command == "lookup") return Lookup(argc - 1, argv + 1);
    if (command == "verify") return Verify(argc - 1, argv + 1);
    if (command == "index") return zdtool::IndexCommand(argc - 1, argv + 1);
    if (command == "zones") return Zones(argc - 1, argv + 1);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  // Reached only by a word that matched no command, since every branch above returns. An empty
  // word is fine too: indexing an empty std::string at 0 gives a NUL, and the second message is
  // used.
  if (command[0] == '-') return UsageError("", "unknown option " + command);
  return UsageError("", "unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries answers only; the module's open line is a note
  // that only --verbose asks for.
  ZDSetDiagnosticStream(NoteSink());
  // Run is evaluated as an argument, so everything the commands print is already in the stream
  // when it is closed. Most of their printf calls are not checked one by one, which leaves this
  // last step to notice output that could not be written.
  return zelk::tool::CloseStandardOutput(kTool, Run(argc, argv));
}
