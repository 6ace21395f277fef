// The edge grid prototype (jni/timezone/zonedb_leafgrid.h) on a database:
// its size and leaf statistics, and its lookups timed beside the index's.
//
//   leafgrid size --db FILE [GRID OPTIONS]
//       Builds the grid and prints its size by section and what its leaves
//       hold: "result: ..." lines of key=value pairs.
//   leafgrid time --db FILE --points FILE [--passes N] [GRID OPTIONS]
//       Every point looked up through the grid and through the database's
//       index built at open, without the safezone, each lookup timed on its
//       own after a warm-up pass, passes alternating; the plain scan on the
//       first 500 points; prints the medians.
//   leafgrid check --db FILE --points FILE|rings [--every N] [GRID OPTIONS]
//       Every point through the grid and the plain scan: prints the points
//       whose answers differ; exit 1 when any does. "rings" takes instead
//       the points whose test points lie on every N-th vertex (97) of the
//       database, one unit beside it, and halfway along its edge.
//   leafgrid reads --db FILE --points FILE [--count N] [GRID OPTIONS]
//       The dependent reads from memory of the grid's lookups of the first N
//       points (1000), as lookup_runner --cold-reads measures them: each
//       point's fastest of 3 lookups after every line of the grid and of
//       the database is flushed (but the grid's header and zone table),
//       less its fastest of 3 cached, over the latency of one read from
//       memory (x86-64).
//
// Grid options: --top-shift N (12), --leaf-edges N (16), --min-leaf-shift N
// (4), --no-safezone, --leaf-candidates N (0: leaves are not split for their
// candidates), --referenced (runs name the database's vertices), --merge-gap N
// (0: runs of a polygon less than N edges apart are joined).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#include "leafgrid/zonedb_leafgrid.h"
#include "leafgrid/zonedb_leafgrid_build.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_internal.h"
#include "timezone/zonedb_polygon.h"
#include "timezone/zonedb_reader.h"

namespace {

[[noreturn]] void Usage(const char* message) {
  fprintf(stderr, "leafgrid: %s (try 'leafgrid --help')\n", message);
  exit(2);
}

const char kHelp[] =
    "usage: leafgrid size  --db FILE [GRID OPTIONS]\n"
    "       leafgrid time  --db FILE --points FILE [--passes N] [GRID OPTIONS]\n"
    "       leafgrid check --db FILE --points FILE|rings [--every N] [GRID OPTIONS]\n"
    "       leafgrid reads --db FILE --points FILE [--count N] [GRID OPTIONS]\n"
    "\n"
    "The edge grid prototype on a zone database: its size and leaf statistics\n"
    "(size), its lookups timed one by one beside the index's (time), its\n"
    "answers and safezones against the plain scan's (check). Points files hold\n"
    "one 'latitude longitude' pair a line.\n"
    "\n"
    "grid options: --top-shift N (12)  --leaf-edges N (16)  --min-leaf-shift N (4)\n"
    "              --no-safezone  --leaf-candidates N (0)  --referenced  --merge-gap N (0)\n";

struct Options {
  std::string command, db, points;
  int passes = 3;
  uint32_t every = 97;         // check --points rings: every 97th vertex
  uint32_t readPoints = 1000;  // reads: the first 1000 points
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
  if (o.command != "size" && o.command != "time" && o.command != "check" && o.command != "reads") {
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
    } else if (a == "--count") {
      o.readPoints = std::max<uint32_t>(1, NumberOf(value(), "--count"));
    } else if (a == "--every") {
      o.every = std::max<uint32_t>(1, NumberOf(value(), "--every"));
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

struct Point {
  float lat, lon;
};

std::vector<Point> ReadPoints(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    fprintf(stderr, "leafgrid: cannot read %s\n", path.c_str());
    exit(1);
  }
  std::vector<Point> points;
  std::string line;
  while (std::getline(in, line)) {
    double lat, lon;
    if (sscanf(line.c_str(), "%lf %lf", &lat, &lon) == 2) {
      points.push_back(Point{static_cast<float>(lat), static_cast<float>(lon)});
    }
  }
  return points;
}

constexpr size_t kMaxRecords = 64;

struct Answer {
  size_t count = 0;
  zd::LeafGridRecord records[kMaxRecords];
  bool scanned = false;  // the grid did not answer
};

// The plain scan's answer in the grid's terms.
Answer ScanAnswer(const ZDDatabase* db, Point pt) {
  Answer a;
  ZDResult* r = ZDLookupByScan(db, pt.lat, pt.lon, nullptr);
  for (ZDResult* x = r; x != nullptr && x->code != ZDLookupResult::End && a.count < kMaxRecords;
       ++x) {
    a.records[a.count++] = zd::LeafGridRecord{x->code, x->zoneOffset};
  }
  ZDFreeResults(r);
  return a;
}

Answer GridAnswer(const ZDDatabase* db, const zd::LeafGridImage& image, Point pt) {
  Answer a;
  a.scanned = !zd::LeafGridLookup(db, image.bytes.data(), image.bytes.size(), pt.lat, pt.lon,
                                  a.records, kMaxRecords, &a.count, nullptr, nullptr);
  return a;
}

bool SameAnswer(const Answer& x, const Answer& y) {
  if (x.count != y.count) return false;
  for (size_t i = 0; i < x.count; ++i) {
    if (x.records[i].code != y.records[i].code ||
        x.records[i].zoneOffset != y.records[i].zoneOffset) {
      return false;
    }
  }
  return true;
}

std::string Describe(const Answer& a) {
  if (a.scanned) return "(not answered)";
  std::string text;
  for (size_t i = 0; i < a.count; ++i) {
    char part[48];
    snprintf(part, sizeof part, "%s%d@%u", i ? "," : "", static_cast<int>(a.records[i].code),
             a.records[i].zoneOffset);
    text += part;
  }
  return text.empty() ? "-" : text;
}

int Check(ZDDatabase* db, const zd::LeafGridImage& image, const std::vector<Point>& points) {
  size_t differ = 0, unanswered = 0, border = 0;
  for (const Point& pt : points) {
    const Answer grid = GridAnswer(db, image, pt);
    if (grid.scanned) {
      ++unanswered;
      continue;
    }
    const Answer scan = ScanAnswer(db, pt);
    for (size_t i = 0; i < scan.count; ++i) {
      border += scan.records[i].code == ZDLookupResult::OnBorderVertex ||
                scan.records[i].code == ZDLookupResult::OnBorderSegment;
    }
    if (SameAnswer(grid, scan)) continue;
    if (++differ <= 20) {
      printf("differs: %.9g %.9g scan=%s grid=%s\n", pt.lat, pt.lon, Describe(scan).c_str(),
             Describe(grid).c_str());
    }
  }
  printf("result: points=%zu differ=%zu unanswered=%zu border_records=%zu\n", points.size(), differ,
         unanswered, border);
  return differ == 0 ? 0 : 1;
}

// Degrees whose conversion gives `units` exactly, if a float near it does.
bool DegreesFor(int32_t units, float span, float scale, bool latitude, float* degrees) {
  const double base = static_cast<double>(units) * span / static_cast<double>(scale);
  const double half = 0.5 * span / static_cast<double>(scale);
  for (double d : {base, base + half, base - half}) {
    const float f = static_cast<float>(d);
    const int32_t back = latitude ? ZDLatitudeToUnits(f, scale) : ZDLongitudeToUnits(f, scale);
    if (back == units) {
      *degrees = f;
      return true;
    }
  }
  return false;
}

// Points whose test points lie on sampled vertices of the database, one unit
// beside them, and on the middle of their edges: where border codes come
// from. Every `every`-th vertex (of the rings read in entry order).
std::vector<Point> RingPoints(const ZDDatabase* db, uint32_t every) {
  std::vector<Point> points;
  const float scale = ZDScale(db->precision);
  uint32_t position = db->bboxOffset, polyRun = 0, seen = 0;
  while (position < db->metadataOffset) {
    int32_t box[5];
    uint32_t polyStep;
    bool ok = true;
    for (int32_t& b : box) ok = ok && zd::ReadSigned(db, &position, &b);
    if (!ok || !zd::ReadUnsigned(db, &position, &polyStep)) break;
    polyRun += polyStep;
    uint32_t at = db->dataOffset + polyRun, count;
    if (!zd::ReadUnsigned(db, &at, &count)) break;
    zd::Vertex v{0, 0}, previous{0, 0};
    for (uint32_t i = 0; i < count; ++i) {
      int32_t stepLat, stepLon;
      if (!zd::ReadVertexStep(db, &at, &stepLat, &stepLon)) break;
      previous = v;
      v = i == 0 ? zd::Vertex{stepLat, stepLon}
                 : zd::Vertex{zd::WrapAdd(v.lat, stepLat), zd::WrapAdd(v.lon, stepLon)};
      if (++seen % every != 0) continue;
      std::vector<zd::Vertex> tests = {
          v, {v.lat + 1, v.lon}, {v.lat - 1, v.lon}, {v.lat, v.lon + 1}, {v.lat, v.lon - 1}};
      if (i > 0)
        tests.push_back(
            {previous.lat + (v.lat - previous.lat) / 2, previous.lon + (v.lon - previous.lon) / 2});
      for (const zd::Vertex& t : tests) {
        Point pt;
        // The box point is 3 units east of the test point.
        if (DegreesFor(t.lat, 90.0f, scale, true, &pt.lat) &&
            DegreesFor(t.lon + 3, 180.0f, scale, false, &pt.lon)) {
          points.push_back(pt);
        }
      }
    }
  }
  return points;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t MedianOf(std::vector<int64_t> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

volatile uint64_t gSink;

// Each lookup timed on its own after a warm-up pass, the grid's and the
// index's passes taking turns; the plain scan on the first points only.
int Time(const Options& o, ZDDatabase* db, const zd::LeafGridImage& image,
         const std::vector<Point>& points) {
  uint64_t sink = 0;
  auto grid = [&](Point pt) {
    zd::LeafGridRecord records[kMaxRecords];
    size_t count = 0;
    if (!zd::LeafGridLookup(db, image.bytes.data(), image.bytes.size(), pt.lat, pt.lon, records,
                            kMaxRecords, &count, nullptr, nullptr)) {
      ZDResult* r = ZDLookupByScan(db, pt.lat, pt.lon, nullptr);
      sink += r != nullptr && r->code != ZDLookupResult::End;
      ZDFreeResults(r);
      return;
    }
    sink += count;
    if (count > 0) sink += records[0].zoneOffset;
  };
  auto index = [&](Point pt) {
    ZDResult* r = ZDLookup(db, pt.lat, pt.lon, nullptr);
    sink += r != nullptr && r->code != ZDLookupResult::End;
    if (r != nullptr && r->code != ZDLookupResult::End) sink += r->zoneOffset;
    ZDFreeResults(r);
  };
  auto scan = [&](Point pt) {
    ZDResult* r = ZDLookupByScan(db, pt.lat, pt.lon, nullptr);
    sink += r != nullptr && r->code != ZDLookupResult::End;
    ZDFreeResults(r);
  };
  std::vector<int64_t> gridNs, indexNs, scanNs;
  for (const Point& pt : points) {
    grid(pt);
    index(pt);
  }
  for (int pass = 0; pass < o.passes; ++pass) {
    for (const Point& pt : points) {
      const int64_t t0 = NowNs();
      grid(pt);
      const int64_t t1 = NowNs();
      gridNs.push_back(t1 - t0);
    }
    for (const Point& pt : points) {
      const int64_t t0 = NowNs();
      index(pt);
      const int64_t t1 = NowNs();
      indexNs.push_back(t1 - t0);
    }
  }
  const size_t scanned = std::min<size_t>(points.size(), 500);
  for (size_t i = 0; i < scanned; ++i) {
    const int64_t t0 = NowNs();
    scan(points[i]);
    const int64_t t1 = NowNs();
    scanNs.push_back(t1 - t0);
  }
  // The work of the grid's lookups: polygon entries and edges per leaf met.
  std::vector<int64_t> edges;
  for (const Point& pt : points) {
    zd::LeafGridRecord records[kMaxRecords];
    size_t count = 0;
    zd::LeafGridWork work{};
    if (zd::LeafGridLookup(db, image.bytes.data(), image.bytes.size(), pt.lat, pt.lon, records,
                           kMaxRecords, &count, nullptr, &work)) {
      edges.push_back(work.edges);
    }
  }
  gSink = sink;
  printf(
      "result: points=%zu grid_median_ns=%lld index_median_ns=%lld scan_median_ns=%lld "
      "(first %zu points) grid_edges_median=%lld\n",
      points.size(), static_cast<long long>(MedianOf(gridNs)),
      static_cast<long long>(MedianOf(indexNs)), static_cast<long long>(MedianOf(scanNs)), scanned,
      static_cast<long long>(MedianOf(edges)));
  return 0;
}

#if defined(__x86_64__)
// Dependent reads from memory, by flushed-cache timing as lookup_runner
// --cold-reads measures them: a lookup's time after every line of the grid
// and of the database's mapping is flushed, less its time with them cached,
// over the latency of one read from memory (the slope of flushed chains of
// 1 to 16 dependent reads through a buffer of 256 MiB in 4 KiB pages).
void FlushLines(const uint8_t* begin, size_t bytes) {
  const uintptr_t end = reinterpret_cast<uintptr_t>(begin) + bytes;
  for (uintptr_t p = reinterpret_cast<uintptr_t>(begin) & ~uintptr_t{63}; p < end; p += 64) {
    _mm_clflush(reinterpret_cast<const void*>(p));
  }
  _mm_mfence();
}

double ReadLatencyNs() {
  constexpr size_t kBytes = size_t{256} << 20, kLine = 64, kLines = kBytes / kLine;
  void* mem = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 0;
  madvise(mem, kBytes, MADV_NOHUGEPAGE);
  uint8_t* base = static_cast<uint8_t*>(mem);
  std::vector<uint32_t> order(kLines);
  for (size_t i = 0; i < kLines; ++i) order[i] = static_cast<uint32_t>(i);
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (size_t i = kLines - 1; i > 0; --i) {  // one cycle through every line
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::swap(order[i], order[static_cast<size_t>((state >> 33) % i)]);
  }
  for (size_t i = 0; i < kLines; ++i) {
    *reinterpret_cast<void**>(base + i * kLine) = base + size_t{order[i]} * kLine;
  }
  auto walk = [&](size_t from, int steps) {
    void* chain[16];
    void* p = base + from * kLine;
    for (int i = 0; i < steps; ++i) {
      chain[i] = p;
      p = *static_cast<void**>(p);
    }
    for (int i = 0; i < steps; ++i) _mm_clflush(chain[i]);
    _mm_mfence();
    p = base + from * kLine;
    const int64_t t0 = NowNs();
    for (int i = 0; i < steps; ++i) p = *static_cast<void* volatile*>(p);
    const int64_t t1 = NowNs();
    gSink = reinterpret_cast<uintptr_t>(p);
    return t1 - t0;
  };
  std::vector<int64_t> one, sixteen;
  for (size_t i = 0; i < 401; ++i) {
    one.push_back(walk(i * 4099 + 17, 1));
    sixteen.push_back(walk(i * 4099 + 17, 16));
  }
  munmap(mem, kBytes);
  return static_cast<double>(MedianOf(sixteen) - MedianOf(one)) / 15.0;
}

int Reads(ZDDatabase* db, const zd::LeafGridImage& image, const std::vector<Point>& points,
          size_t count) {
  const double latency = ReadLatencyNs();
  const size_t dbBytes = static_cast<size_t>(db->length) + 20;
  zd::LeafGridHeader header;
  memcpy(&header, image.bytes.data(), sizeof header);
  const size_t kept = header.directoryOffset;
  uint64_t sink = 0;
  auto once = [&](Point pt) {
    zd::LeafGridRecord records[kMaxRecords];
    size_t n = 0;
    const int64_t t0 = NowNs();
    zd::LeafGridLookup(db, image.bytes.data(), image.bytes.size(), pt.lat, pt.lon, records,
                       kMaxRecords, &n, nullptr, nullptr);
    const int64_t t1 = NowNs();
    sink += n;
    return t1 - t0;
  };
  std::vector<int64_t> warm, cold;
  std::vector<double> reads;
  count = std::min(count, points.size());
  for (size_t i = 0; i < count; ++i) {
    int64_t bestWarm = INT64_MAX, bestCold = INT64_MAX;
    once(points[i]);
    for (int r = 0; r < 3; ++r) bestWarm = std::min(bestWarm, once(points[i]));
    for (int r = 0; r < 3; ++r) {
      // Not the header and the zone table (a few KiB before the directory),
      // which a holder of the grid keeps in its own memory, as a database
      // handle keeps its header.
      FlushLines(image.bytes.data() + kept, image.bytes.size() - kept);
      FlushLines(db->mapping, dbBytes);
      bestCold = std::min(bestCold, once(points[i]));
    }
    warm.push_back(bestWarm);
    cold.push_back(bestCold);
    reads.push_back(static_cast<double>(bestCold - bestWarm) / latency);
  }
  gSink = sink;
  std::sort(reads.begin(), reads.end());
  auto q = [&](double f) {
    return reads.empty() ? 0.0
                         : reads[static_cast<size_t>(f * static_cast<double>(reads.size() - 1))];
  };
  printf(
      "result: points=%zu latency_ns=%.1f warm_median_ns=%lld cold_median_ns=%lld "
      "reads_median=%.2f reads_p10=%.2f reads_p90=%.2f\n",
      count, latency, static_cast<long long>(MedianOf(warm)),
      static_cast<long long>(MedianOf(cold)), q(0.5), q(0.1), q(0.9));
  return 0;
}
#else
int Reads(ZDDatabase*, const zd::LeafGridImage&, const std::vector<Point>&, size_t) {
  fprintf(stderr, "leafgrid: reads flushes cache lines with x86-64 instructions only\n");
  return 1;
}
#endif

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
  if (o.command == "check") {
    status = Check(db, image, o.points == "rings" ? RingPoints(db, o.every) : ReadPoints(o.points));
  }
  if (o.command == "time") status = Time(o, db, image, ReadPoints(o.points));
  if (o.command == "reads") status = Reads(db, image, ReadPoints(o.points), o.readPoints);
  ZDCloseDatabase(db);
  return status;
}
