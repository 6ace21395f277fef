// zdtool: builds zone database files from GeoJSON and inspects them.
//
//   zdtool build IN OUT [options]   GeoJSON (FeatureCollection or a feature
//                                   sequence; "-" reads standard input)
//   zdtool info FILE                header, regions, counts, digest
//   zdtool lookup FILE LAT LON      zones holding the point, or the fallback
//   zdtool verify FILE              exit 0 valid, 2 digest wrong, 3 damaged
//
// Errors are one line on standard error and a non-zero exit status.

#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "timezone/etc_area.h"
#include "timezone/zonedb.h"
#include "zdtool/atomic_file.h"
#include "zdtool/database_inspector.h"
#include "zdtool/geojson_import.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitDigestWrong = 2;
constexpr int kExitDamaged = 3;
constexpr int kExitUsage = 64;

constexpr const char* kUsage =
    "usage: zdtool build IN OUT [--id-property NAME] [--fields NAME[,NAME...]]\n"
    "                           [--notice TEXT] [--precision 1..31] [--version 0..255]\n"
    "                           [--table-type 0..255] [--quiet]\n"
    "       zdtool info FILE\n"
    "       zdtool lookup FILE LAT LON\n"
    "       zdtool verify FILE\n";

int Error(const std::string& message, int status = kExitFailure) {
  fprintf(stderr, "zdtool: %s\n", message.c_str());
  return status;
}

int UsageError(const std::string& message) {
  return Error(message + " (try zdtool --help)", kExitUsage);
}

bool ParseInteger(const char* text, long min, long max, long* value) {
  errno = 0;
  char* end = nullptr;
  const long parsed = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

bool ParseDegrees(const char* text, double* value) {
  errno = 0;
  char* end = nullptr;
  *value = strtod(text, &end);
  return errno == 0 && end != text && *end == '\0';
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

int Build(int argc, char** argv) {
  enum { kIdProperty = 1, kFields, kNotice, kPrecision, kVersion, kTableType, kQuiet };
  static const option kOptions[] = {
      {"id-property", required_argument, nullptr, kIdProperty},
      {"fields", required_argument, nullptr, kFields},
      {"notice", required_argument, nullptr, kNotice},
      {"precision", required_argument, nullptr, kPrecision},
      {"version", required_argument, nullptr, kVersion},
      {"table-type", required_argument, nullptr, kTableType},
      {"quiet", no_argument, nullptr, kQuiet},
      {nullptr, 0, nullptr, 0},
  };
  zdtool::BuildOptions options;
  bool quiet = false;
  long number;
  opterr = 0;
  optind = 1;
  int option;
  while ((option = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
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
        if (!ParseInteger(optarg, 1, 31, &number)) return UsageError("--precision takes 1 to 31");
        options.precision = static_cast<uint8_t>(number);
        break;
      case kVersion:
        if (!ParseInteger(optarg, 0, 255, &number)) return UsageError("--version takes 0 to 255");
        options.version = static_cast<uint8_t>(number);
        break;
      case kTableType:
        if (!ParseInteger(optarg, 0, 255, &number))
          return UsageError("--table-type takes 0 to 255");
        options.tableType = static_cast<uint8_t>(number);
        break;
      case kQuiet:
        quiet = true;
        break;
      default:
        return UsageError(std::string("unknown or incomplete option ") + argv[optind - 1]);
    }
  }
  if (argc - optind != 2) return UsageError("build takes an input and an output path");
  const std::string input = argv[optind];
  const std::string output = argv[optind + 1];

  using Clock = std::chrono::steady_clock;
  Clock::time_point nextReport = Clock::now() + std::chrono::seconds(1);
  auto progress = [&](const zdtool::BuildStats& stats) {
    if (quiet || Clock::now() < nextReport) return;
    nextReport = Clock::now() + std::chrono::seconds(1);
    fprintf(stderr, "zdtool: %" PRIu64 " features, %" PRIu64 " rings, %" PRIu64 " vertices read\n",
            stats.features, stats.rings, stats.vertices);
  };

  zdtool::BuildStats stats;
  std::string error;
  if (!zdtool::BuildDatabase(input, output, options, progress, &stats, &error)) return Error(error);
  if (!quiet) {
    fprintf(stderr,
            "zdtool: wrote %s: %" PRIu64 " zones, %" PRIu64 " index entries, %" PRIu64
            " vertices, %" PRIu64 " bytes (%" PRIu64 " features, %" PRIu64
            " without geometry, %" PRIu64 " rings dropped)\n",
            output.c_str(), stats.zones, stats.entries, stats.vertices, stats.bytes, stats.features,
            stats.featuresWithoutGeometry, stats.droppedRings);
  }
  return 0;
}

bool Inspect(const char* path, zdtool::DatabaseReport* report, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!zdtool::ReadWholeFile(path, &bytes, error)) return false;
  *report = zdtool::InspectDatabase(bytes);
  return true;
}

int Info(int argc, char** argv) {
  if (argc != 2) return UsageError("info takes one file");
  zdtool::DatabaseReport report;
  std::string error;
  if (!Inspect(argv[1], &report, &error)) return Error(error);

  printf("file size: %" PRIu64 " bytes\n", report.fileSize);
  if (report.headerRead) {
    printf("table type: %u\nversion: %u\nprecision: %u\n", report.tableType, report.version,
           report.precision);
    printf("fields: %zu\n", report.fieldNames.size());
    for (size_t i = 0; i < report.fieldNames.size(); ++i)
      printf("  %zu: %s\n", i, report.fieldNames[i].c_str());
    printf("notice: %s\n", report.notice.c_str());
    printf("index region: offset %u, %u bytes\n", report.indexOffset, report.indexSize);
    printf("metadata region: offset %" PRIu64 ", %u bytes\n",
           static_cast<uint64_t>(report.indexOffset) + report.indexSize, report.metadataSize);
    printf("polygon data region: offset %" PRIu64 ", %u bytes\n",
           static_cast<uint64_t>(report.indexOffset) + report.indexSize + report.metadataSize,
           report.dataSize);
    printf("index entries: %" PRIu64 "\nzones: %" PRIu64 "\nvertices: %" PRIu64 "\n",
           report.entries, report.zones, report.vertices);
  }
  printf("structure: %s\n",
         report.structureValid ? "valid" : ("damaged: " + report.problem).c_str());
  if (report.fileSize >= 21) {
    printf("digest: %s (stored %s, computed %s)\n", report.digestValid ? "valid" : "INVALID",
           zdtool::Hex(report.storedDigest, 20).c_str(),
           zdtool::Hex(report.computedDigest, 20).c_str());
  }
  return 0;
}

int Verify(int argc, char** argv) {
  if (argc != 2) return UsageError("verify takes one file");
  zdtool::DatabaseReport report;
  std::string error;
  if (!Inspect(argv[1], &report, &error)) return Error(error);
  if (!report.structureValid)
    return Error(std::string(argv[1]) + ": damaged: " + report.problem, kExitDamaged);
  if (!report.digestValid)
    return Error(std::string(argv[1]) + ": digest does not match the content", kExitDigestWrong);
  printf("%s: valid\n", argv[1]);
  return 0;
}

int Lookup(int argc, char** argv) {
  if (argc != 4) return UsageError("lookup takes a file, a latitude and a longitude");
  double latitude, longitude;
  if (!ParseDegrees(argv[2], &latitude)) return UsageError(std::string("bad latitude ") + argv[2]);
  if (!ParseDegrees(argv[3], &longitude))
    return UsageError(std::string("bad longitude ") + argv[3]);

  ZDDatabase* db = ZDOpenDatabase(argv[1]);
  if (db == nullptr) return Error(std::string("cannot open ") + argv[1] + " as a zone database");
  float safezone = 0;
  ZDResult* results =
      ZDLookup(db, static_cast<float>(latitude), static_cast<float>(longitude), &safezone);
  if (results == nullptr) {
    ZDCloseDatabase(db);
    return Error("out of memory");
  }
  if (results[0].code == ZDLookupResult::End) {
    printf("%s\tfallback\n",
           GetEtcAreaTimezone(db, static_cast<float>(longitude), static_cast<float>(latitude)));
  } else {
    for (const ZDResult* record = results; record->code != ZDLookupResult::End; ++record) {
      const char* value = record->values && record->values[0] ? record->values[0] : "(unreadable)";
      printf("%s\t%s\n", value, ZDLookupResultToString(record->code));
    }
  }
  printf("safezone\t%f\n", safezone);
  ZDFreeResults(results);
  ZDCloseDatabase(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries answers only; the module's open line is a note.
  ZDSetDiagnosticStream(stderr);
  if (argc < 2) return UsageError("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(kUsage, stdout);
    return 0;
  }
  try {
    if (command == "build") return Build(argc - 1, argv + 1);
    if (command == "info") return Info(argc - 1, argv + 1);
    if (command == "lookup") return Lookup(argc - 1, argv + 1);
    if (command == "verify") return Verify(argc - 1, argv + 1);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return UsageError("unknown command " + command);
}
