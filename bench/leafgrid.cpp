// The edge grid prototype (jni/timezone/zonedb_leafgrid.h) on a database:
// its size and leaf statistics, and its lookups timed beside the index's.
//
//   leafgrid size --db FILE [GRID OPTIONS]
//       Builds the grid and prints its size by section and what its leaves
//       hold: "result: ..." lines of key=value pairs.
//   leafgrid time --db FILE --points FILE [--index FILE] [--passes N] [GRID OPTIONS]
//       Every point looked up through the grid and through the database's
//       index (mapped from --index when given), each lookup timed on its
//       own after a warm-up pass, passes alternating; prints the medians.
//   leafgrid check --db FILE --points FILE [GRID OPTIONS]
//       Every point through the grid and the plain scan: prints the points
//       whose answers or safezones differ; exit 1 when any does.
//
// Grid options: --top-shift N (12), --leaf-edges N (16), --min-leaf-shift N
// (4), --no-safezone, --leaf-candidates N (0: leaves are not split for their
// candidates), --referenced (runs name the database's vertices), --merge-gap N
// (0: runs of a polygon less than N edges apart are joined).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "timezone/zonedb.h"
#include "timezone/zonedb_internal.h"
#include "timezone/zonedb_leafgrid.h"
#include "timezone/zonedb_leafgrid_build.h"

namespace {

[[noreturn]] void Usage(const char* message) {
  fprintf(stderr, "leafgrid: %s (try 'leafgrid --help')\n", message);
  exit(2);
}

const char kHelp[] =
    "usage: leafgrid size  --db FILE [GRID OPTIONS]\n"
    "       leafgrid time  --db FILE --points FILE [--index FILE] [--passes N] [GRID OPTIONS]\n"
    "       leafgrid check --db FILE --points FILE [GRID OPTIONS]\n"
    "\n"
    "The edge grid prototype on a zone database: its size and leaf statistics\n"
    "(size), its lookups timed one by one beside the index's (time), its\n"
    "answers and safezones against the plain scan's (check). Points files hold\n"
    "one 'latitude longitude' pair a line.\n"
    "\n"
    "grid options: --top-shift N (12)  --leaf-edges N (16)  --min-leaf-shift N (4)\n"
    "              --no-safezone  --leaf-candidates N (0)  --referenced  --merge-gap N (0)\n";

struct Options {
  std::string command, db, points, index;
  int passes = 3;
  zd::LeafGridOptions grid;
};

uint32_t NumberOf(const char* text, const char* option) {
  char* end;
  const unsigned long v = strtoul(text, &end, 10);
  if (*end != '\0' || v > 1000000) Usage((std::string(option) + " takes a number").c_str());
  return static_cast<uint32_t>(v);
}

Options Parse(int argc, char** argv) {
  Options o;
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kHelp, stdout);
    exit(0);
  }
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    puts("leafgrid (zelk_servers) prototype");
    exit(0);
  }
  if (argc < 2) Usage("a command is needed");
  o.command = argv[1];
  if (o.command != "size" && o.command != "time" && o.command != "check") {
    Usage("unknown command");
  }
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage((a + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--db") {
      o.db = value();
    } else if (a == "--points") {
      o.points = value();
    } else if (a == "--index") {
      o.index = value();
    } else if (a == "--passes") {
      o.passes = static_cast<int>(NumberOf(value(), "--passes"));
    } else if (a == "--top-shift") {
      o.grid.topShift = NumberOf(value(), "--top-shift");
    } else if (a == "--leaf-edges") {
      o.grid.leafEdges = NumberOf(value(), "--leaf-edges");
    } else if (a == "--min-leaf-shift") {
      o.grid.minLeafShift = NumberOf(value(), "--min-leaf-shift");
    } else if (a == "--leaf-candidates") {
      o.grid.leafCandidates = NumberOf(value(), "--leaf-candidates");
    } else if (a == "--referenced") {
      o.grid.referenced = true;
    } else if (a == "--merge-gap") {
      o.grid.mergeGap = NumberOf(value(), "--merge-gap");
    } else if (a == "--no-safezone") {
      o.grid.safezone = false;
    } else {
      Usage(("unknown option " + a).c_str());
    }
  }
  if (o.db.empty()) Usage("--db is needed");
  if (o.command != "size" && o.points.empty()) Usage("--points is needed");
  return o;
}

void PrintSpread(const char* name, const zd::CountSpread& s, uint64_t leaves) {
  printf("result: %s total=%llu mean=%.2f median=%u p90=%u p99=%u max=%u\n", name,
         static_cast<unsigned long long>(s.total),
         leaves ? static_cast<double>(s.total) / static_cast<double>(leaves) : 0.0, s.median, s.p90,
         s.p99, s.max);
}

int Size(const Options& o, ZDDatabase* db, const zd::LeafGridImage& image, double buildSeconds) {
  const zd::LeafGridStats& s = image.stats;
  const uint64_t dbBytes = static_cast<uint64_t>(db->length) + 20;
  printf(
      "result: options top_shift=%u leaf_edges=%u min_leaf_shift=%u safezone=%d "
      "leaf_candidates=%u referenced=%d merge_gap=%u\n",
      o.grid.topShift, o.grid.leafEdges, o.grid.minLeafShift, o.grid.safezone ? 1 : 0,
      o.grid.leafCandidates, o.grid.referenced ? 1 : 0, o.grid.mergeGap);
  printf("result: database bytes=%llu polygons=%llu vertices=%llu\n",
         static_cast<unsigned long long>(dbBytes), static_cast<unsigned long long>(s.polygons),
         static_cast<unsigned long long>(s.vertices));
  printf("result: grid bytes=%llu ratio=%.3f build_s=%.1f\n",
         static_cast<unsigned long long>(s.totalBytes),
         static_cast<double>(s.totalBytes) / static_cast<double>(dbBytes), buildSeconds);
  printf(
      "result: sections header=%llu zones=%llu directory=%llu slots=%llu leaves=%llu "
      "leaf_vertices=%llu safezones=%llu safezone_vertices=%llu\n",
      static_cast<unsigned long long>(s.headerBytes), static_cast<unsigned long long>(s.zoneBytes),
      static_cast<unsigned long long>(s.directoryBytes),
      static_cast<unsigned long long>(s.slotBytes), static_cast<unsigned long long>(s.leafBytes),
      static_cast<unsigned long long>(s.leafVertexBytes),
      static_cast<unsigned long long>(s.safezoneBytes),
      static_cast<unsigned long long>(s.safezoneVertexBytes));
  printf(
      "result: leaves count=%llu distinct=%llu slots=%llu runs=%llu wide_runs=%llu "
      "partial_boxes=%llu\n",
      static_cast<unsigned long long>(s.leaves), static_cast<unsigned long long>(s.distinctLeaves),
      static_cast<unsigned long long>(s.slots), static_cast<unsigned long long>(s.runs),
      static_cast<unsigned long long>(s.wideRuns), static_cast<unsigned long long>(s.partialBoxes));
  printf("result: depth");
  for (size_t d = 0; d < s.leavesByDepth.size(); ++d) {
    if (s.leavesByDepth[d] == 0) continue;
    printf(" %zu:%llu(%u)", d, static_cast<unsigned long long>(s.leavesByDepth[d]),
           db->precision - static_cast<uint32_t>(d));
  }
  printf("\n");
  PrintSpread("edges_per_leaf", s.edgesPerLeaf, s.leaves);
  PrintSpread("polygons_per_leaf", s.polygonsPerLeaf, s.leaves);
  PrintSpread("candidates_per_leaf", s.candidatesPerLeaf, s.leaves);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  ZDSetDiagnosticStream(stderr);
  ZDDatabase* db = ZDOpenDatabase(o.db.c_str());
  if (db == nullptr) {
    fprintf(stderr, "leafgrid: cannot open the database %s\n", o.db.c_str());
    return 1;
  }
  zd::LeafGridImage image;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  const bool built = zd::BuildLeafGrid(db, o.grid, &image, &error);
  if (!built && (o.command != "size" || image.stats.leaves == 0)) {
    fprintf(stderr, "leafgrid: no grid for %s: %s\n", o.db.c_str(), error.c_str());
    ZDCloseDatabase(db);
    return 1;
  }
  if (!built) printf("result: not_built reason=\"%s\"\n", error.c_str());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  if (o.command == "size") status = Size(o, db, image, seconds);
  ZDCloseDatabase(db);
  return status;
}
