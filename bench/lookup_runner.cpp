// Times zone lookups one by one over a file of points, the way the peer
// packages are timed in Node, and checks our answers against a peer's.
//
//   lookup_runner --db world.bin [--index FILE] --points FILE [--manager] [--answers OUT]
//       Warm-up pass, then timed passes (--passes N, default 1) with every
//       lookup timed on its own (steady_clock); prints
//       "result: mode=... count=N median_ns=M mean_ns=A" over all timed lookups.
//       --answers writes one answer per line, in point order.
//   lookup_runner --db world.bin --points FILE [--manager] --rss N
//       Answers N lookups (cycling through the points) and prints the peak
//       resident set size of the process.
//   lookup_runner --db world.bin --index-stats
//       Prints what the bounding-box grid built at open holds and costs:
//       "result: entries=E cells=C references=R chains=H rectangles=Q bytes=B".
//   lookup_runner --db world.bin --points FILE --compare PEER_ANSWERS --diffs OUT
//       Compares our answer at every point with the peer's answer on the same
//       line, writes the points that differ, each with a reason, and prints
//       "result: agree=X total=Y".
//   lookup_runner --open-cost digest|create [--device-root DIR]
//       What opening costs the manager, as at a device's start: with
//       "digest", the time of isDBFileValid on the installed database alone;
//       with "create", the time of createTimeZoneDB, and the heap in use
//       (mallinfo2: arena plus mapped chunks) and private dirty memory
//       (/proc/self/smaps_rollup) it adds, for a first handle and then for a
//       second one on the same file. Run it in a fresh process for each
//       figure: "result: digest_ms=T" or "result: create_ms=T heap1=B ...".
//
// With --index the database's lookups go through that index file, mapped
// (as zdtool index writes it), instead of the index built at open; a file
// that does not attach is an error.
// Without --manager a lookup is ZDLookup with the safezone wanted followed by
// reading the first value of every record, as the manager does; its answer is
// the zone ids joined by ','. With --manager it is
// TimeZoneDB::locationToTimeZone into a zeroed 100-byte buffer and the answer
// is the buffer's text; the manager opens the database found under
// ZELK_DEVICE_ROOT (or --device-root DIR), which --db is not used for.
#include <malloc.h>
#include <sys/resource.h>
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
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lookup_once.h"
#include "platform/device_path.h"
#include "timezone/TimeZoneDB.h"
#include "timezone/etc_area.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_internal.h"

namespace {

constexpr int32_t kAnswerBufferSize = 100;  // what the service bridge passes

struct Point {
  float lat;
  float lon;
};

struct Options {
  std::string db;
  std::string index;
  std::string points;
  std::string deviceRoot;
  std::string answers;
  std::string compare;
  std::string diffs;
  std::string openCost;
  bool manager = false;
  long rss = 0;
  int passes = 1;
  bool indexStats = false;
};

[[noreturn]] void usage(const char* why) {
  fprintf(stderr,
          "lookup_runner: %s\n"
          "usage: lookup_runner --db FILE [--index FILE] --points FILE [--manager] [--device-root "
          "DIR]\n"
          "                     [--passes N]\n"
          "                     [--answers OUT | --rss N | --compare PEER_ANSWERS --diffs OUT]\n"
          "       lookup_runner --db FILE --index-stats\n"
          "       lookup_runner --open-cost digest|create [--device-root DIR]\n",
          why);
  exit(64);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--db")
      o.db = value();
    else if (a == "--index")
      o.index = value();
    else if (a == "--points")
      o.points = value();
    else if (a == "--device-root")
      o.deviceRoot = value();
    else if (a == "--answers")
      o.answers = value();
    else if (a == "--compare")
      o.compare = value();
    else if (a == "--diffs")
      o.diffs = value();
    else if (a == "--manager")
      o.manager = true;
    else if (a == "--index-stats")
      o.indexStats = true;
    else if (a == "--open-cost") {
      o.openCost = value();
      if (o.openCost != "digest" && o.openCost != "create")
        usage("--open-cost takes digest or create");
    } else if (a == "--passes") {
      std::string v = value();
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      if (*end != '\0' || n <= 0 || n > 100) usage("--passes takes a count from 1 to 100");
      o.passes = static_cast<int>(n);
    } else if (a == "--rss") {
      std::string v = value();
      char* end = nullptr;
      o.rss = strtol(v.c_str(), &end, 10);
      if (*end != '\0' || o.rss <= 0) usage("--rss takes a positive count");
    } else
      usage(("unknown argument " + a).c_str());
  }
  if (o.indexStats) {
    if (o.db.empty()) usage("--index-stats needs --db");
    return o;
  }
  if (!o.openCost.empty()) return o;
  if (o.points.empty()) usage("--points is required");
  if (o.db.empty() && !(o.manager && o.compare.empty())) usage("--db is required");
  if (!o.compare.empty() && (o.diffs.empty() || o.manager))
    usage("--compare needs --diffs and works on the lookup, not --manager");
  return o;
}

std::vector<Point> readPoints(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    fprintf(stderr, "lookup_runner: cannot read %s\n", path.c_str());
    exit(66);
  }
  std::vector<Point> points;
  std::string line;
  size_t lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    double lat, lon;
    if (sscanf(line.c_str(), "%lf %lf", &lat, &lon) != 2) {
      fprintf(stderr, "lookup_runner: %s:%zu: expected \"lat lon\"\n", path.c_str(), lineNo);
      exit(65);
    }
    // The service bridge hands the manager single-precision degrees.
    points.push_back({static_cast<float>(lat), static_cast<float>(lon)});
  }
  if (points.empty()) {
    fprintf(stderr, "lookup_runner: %s holds no points\n", path.c_str());
    exit(65);
  }
  return points;
}

// One lookup as the manager makes it: safezone wanted, the first value of
// every counting record read. Returns the summed value lengths so the
// compiler cannot drop the reads.
size_t lookupOnce(const ZDDatabase* db, Point p) {
  return zelk::bench::LookupAsTheManagerDoes(db, p.lat, p.lon);
}

std::vector<std::string> zoneIds(const ZDDatabase* db, Point p) {
  std::vector<std::string> ids;
  float safezone = 0;
  ZDResult* results = ZDLookup(db, p.lat, p.lon, &safezone);
  if (results == nullptr) return {"error:lookup returned null"};
  for (const ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
    if (r->values != nullptr && r->fieldNames[0] != nullptr && r->values[0] != nullptr)
      ids.push_back(r->values[0]);
  }
  ZDFreeResults(results);
  return ids;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

// The zones a point gets from us: the ids found, or, where none is found,
// the longitude band zone the manager falls back to, without its quotes.
std::set<std::string> ourZones(const ZDDatabase* db, Point p) {
  std::vector<std::string> ids = zoneIds(db, p);
  if (!ids.empty()) return {ids.begin(), ids.end()};
  std::string band = GetEtcAreaTimezone(db, p.lon, p.lat);
  if (band.size() >= 2 && band.front() == '"' && band.back() == '"')
    band = band.substr(1, band.size() - 2);
  return {band};
}

std::set<std::string> splitIds(const std::string& text) {
  std::set<std::string> ids;
  std::stringstream in(text);
  std::string id;
  while (std::getline(in, id, ',')) {
    if (!id.empty()) ids.insert(id);
  }
  return ids;
}

std::string joinSet(const std::set<std::string>& ids) {
  return join(std::vector<std::string>(ids.begin(), ids.end()));
}

// Database units of a point, computed as the lookup computes them.
float unitScale(const ZDDatabase* db) {
  return static_cast<float>(int32_t{1} << (db->precision - 1));
}
int32_t latUnits(const ZDDatabase* db, float lat) {
  return static_cast<int32_t>(lat / 90.0f * unitScale(db));
}
int32_t lonUnits(const ZDDatabase* db, float lon) {
  return static_cast<int32_t>(lon / 180.0f * unitScale(db));
}

// Degrees that the lookup turns into exactly `units`: the middle of the unit
// cell (away from zero, since the conversion truncates toward zero), then
// nudged one float step at a time until the conversion agrees.
float degreesFor(int32_t units, float span, int32_t (*toUnits)(const ZDDatabase*, float),
                 const ZDDatabase* db) {
  double middle = units == 0 ? 0.0 : (units + (units > 0 ? 0.5 : -0.5));
  float deg = static_cast<float>(middle / unitScale(db) * span);
  for (int step = 0; step < 64 && toUnits(db, deg) != units; ++step)
    deg = std::nextafter(deg, toUnits(db, deg) < units ? 1e9f : -1e9f);
  return deg;
}

Point shifted(const ZDDatabase* db, Point p, int32_t dLat, int32_t dLon) {
  return {degreesFor(latUnits(db, p.lat) + dLat, 90.0f, latUnits, db),
          degreesFor(lonUnits(db, p.lon) + dLon, 180.0f, lonUnits, db)};
}

// Why our answer differs from the peer's: whether the peer's answer is ours
// a few units away. The polygon test runs 3 longitude units west of the point
// the boxes are matched with; a point within a unit of a border can land on
// the other side once its degrees are cut to whole units.
// For the rest, the nearest ring of points (in units, up to kSearchUnits)
// where our answer is the peer's says how far off the two boundaries are.
std::string differenceReason(const ZDDatabase* db, Point p, const std::set<std::string>& peer) {
  static const int32_t kShift[][2] = {{0, 3}, {0, -3}};
  static const int32_t kRounding[][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  constexpr int32_t kSearchUnits = 64;
  for (const auto& d : kShift) {
    if (ourZones(db, shifted(db, p, d[0], d[1])) == peer) return "the test point's shift";
  }
  for (const auto& d : kRounding) {
    if (ourZones(db, shifted(db, p, d[0], d[1])) == peer) return "grid rounding at a border";
  }
  for (int32_t r = 1; r <= kSearchUnits; ++r) {
    for (int32_t dLat = -r; dLat <= r; ++dLat) {
      for (int32_t dLon = -r; dLon <= r; ++dLon) {
        if (std::max(std::abs(dLat), std::abs(dLon)) != r) continue;
        if (ourZones(db, shifted(db, p, dLat, dLon)) == peer)
          return "other (ours gives the peer's answer " + std::to_string(r) + " units away)";
      }
    }
  }
  return "other (not within " + std::to_string(kSearchUnits) + " units)";
}

long peakRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

// Runs lookups over the points: time, answers, or the peak-memory count.
class Runner {
 public:
  explicit Runner(const Options& o) {
    if (o.manager) {
      if (!o.deviceRoot.empty()) setenv("ZELK_DEVICE_ROOT", o.deviceRoot.c_str(), 1);
      if (getenv("ZELK_DEVICE_ROOT") == nullptr) {
        fprintf(stderr, "lookup_runner: --manager needs ZELK_DEVICE_ROOT or --device-root\n");
        exit(64);
      }
      manager_ = android::TimeZoneDB::createTimeZoneDB();
      char probe[kAnswerBufferSize] = {};
      manager_->locationToTimeZone(0, 0, probe, sizeof probe);
      if (strncmp(probe, "error:", 6) == 0) {
        fprintf(stderr, "lookup_runner: the manager has no database under %s: %s\n",
                getenv("ZELK_DEVICE_ROOT"), probe);
        exit(66);
      }
    } else {
      db_ = o.index.empty() ? ZDOpenDatabase(o.db.c_str()) : ZDOpenDatabaseUnindexed(o.db.c_str());
      if (db_ == nullptr) {
        fprintf(stderr, "lookup_runner: cannot open the zone database %s\n", o.db.c_str());
        exit(66);
      }
      if (!o.index.empty()) {
        ZDIndexStatus status = ZDAttachIndexFile(db_, o.index.c_str());
        if (status != ZDIndexStatus::Ok) {
          fprintf(stderr, "lookup_runner: the index file %s does not attach: %s\n", o.index.c_str(),
                  ZDIndexStatusToString(status));
          exit(66);
        }
      }
    }
  }
  ~Runner() { ZDCloseDatabase(db_); }  // the manager's object lives to the end

  size_t once(Point p) {
    if (manager_ == nullptr) return lookupOnce(db_, p);
    char buffer[kAnswerBufferSize];
    memset(buffer, 0, sizeof buffer);
    manager_->locationToTimeZone(p.lat, p.lon, buffer, sizeof buffer);
    return static_cast<unsigned char>(buffer[0]);
  }

  std::string answer(Point p) {
    if (manager_ == nullptr) return join(zoneIds(db_, p));
    char buffer[kAnswerBufferSize] = {};
    manager_->locationToTimeZone(p.lat, p.lon, buffer, sizeof buffer);
    return std::string(buffer, strnlen(buffer, sizeof buffer));
  }

  const ZDDatabase* db() const { return db_; }
  const char* mode() const { return manager_ != nullptr ? "manager" : "lookup"; }

 private:
  ZDDatabase* db_ = nullptr;
  android::TimeZoneDB* manager_ = nullptr;
};

volatile size_t gSink;  // keeps the lookups' results alive

int timeLookups(Runner& runner, const std::vector<Point>& points, const Options& o) {
  size_t sink = 0;
  for (Point p : points) sink += runner.once(p);  // warm-up: pages and caches
  // Several timed passes pooled: a burst of load from elsewhere on the
  // machine then moves the median less.
  std::vector<int64_t> ns;
  ns.reserve(points.size() * static_cast<size_t>(o.passes));
  for (int pass = 0; pass < o.passes; ++pass) {
    for (Point p : points) {
      auto start = std::chrono::steady_clock::now();
      sink += runner.once(p);
      auto end = std::chrono::steady_clock::now();
      ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
  }
  gSink = sink;
  // The cost of the clock reads alone, inside every figure above.
  std::vector<int64_t> empty(points.size());
  for (int64_t& v : empty) {
    auto start = std::chrono::steady_clock::now();
    auto end = std::chrono::steady_clock::now();
    v = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  }
  std::nth_element(empty.begin(), empty.begin() + empty.size() / 2, empty.end());
  int64_t clockNs = empty[empty.size() / 2];
  double mean = 0;
  for (int64_t v : ns) mean += static_cast<double>(v);
  mean /= static_cast<double>(ns.size());
  std::vector<int64_t> sorted = ns;
  size_t mid = sorted.size() / 2;
  std::nth_element(sorted.begin(), sorted.begin() + mid, sorted.end());
  double median = static_cast<double>(sorted[mid]);
  if (sorted.size() % 2 == 0) {
    median =
        (median + static_cast<double>(*std::max_element(sorted.begin(), sorted.begin() + mid))) / 2;
  }

  if (!o.answers.empty()) {
    FILE* out = fopen(o.answers.c_str(), "w");
    if (out == nullptr) {
      perror(o.answers.c_str());
      return 73;
    }
    for (Point p : points) fprintf(out, "%s\n", runner.answer(p).c_str());
    if (fclose(out) != 0) {
      perror(o.answers.c_str());
      return 74;
    }
  }
  fflush(stdout);
  printf("result: mode=%s count=%zu median_ns=%.1f mean_ns=%.1f clock_ns=%lld\n", runner.mode(),
         ns.size(), median, mean, static_cast<long long>(clockNs));
  return 0;
}

int peakMemory(Runner& runner, const std::vector<Point>& points, long count) {
  size_t sink = 0;
  for (long i = 0; i < count; ++i)
    sink += runner.once(points[static_cast<size_t>(i) % points.size()]);
  gSink = sink;
  fflush(stdout);
  printf("result: mode=%s lookups=%ld peak_rss_kib=%ld\n", runner.mode(), count, peakRssKiB());
  return 0;
}

int compareWithPeer(Runner& runner, const std::vector<Point>& points, const Options& o) {
  std::ifstream peer(o.compare);
  if (!peer) {
    fprintf(stderr, "lookup_runner: cannot read %s\n", o.compare.c_str());
    return 66;
  }
  FILE* diffs = fopen(o.diffs.c_str(), "w");
  if (diffs == nullptr) {
    perror(o.diffs.c_str());
    return 73;
  }
  fprintf(diffs, "# lat lon | ours | peer | reason\n");
  size_t agree = 0, shift = 0, rounding = 0, other = 0;
  std::string line;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!std::getline(peer, line)) {
      fprintf(stderr, "lookup_runner: %s has fewer answers than %s has points\n", o.compare.c_str(),
              o.points.c_str());
      fclose(diffs);
      return 65;
    }
    std::set<std::string> theirs = splitIds(line);
    std::set<std::string> ours = ourZones(runner.db(), points[i]);
    if (ours == theirs) {
      ++agree;
      continue;
    }
    std::string reason = differenceReason(runner.db(), points[i], theirs);
    if (reason[0] == 't')
      ++shift;
    else if (reason[0] == 'g')
      ++rounding;
    else
      ++other;
    fprintf(diffs, "%.6f %.6f | %s | %s | %s\n", points[i].lat, points[i].lon,
            joinSet(ours).c_str(), joinSet(theirs).c_str(), reason.c_str());
  }
  if (fclose(diffs) != 0) {
    perror(o.diffs.c_str());
    return 74;
  }
  fflush(stdout);
  printf("result: agree=%zu total=%zu shift=%zu rounding=%zu other=%zu\n", agree, points.size(),
         shift, rounding, other);
  return 0;
}

}  // namespace

int printIndexStats(const Options& o) {
  ZDDatabase* db = ZDOpenDatabase(o.db.c_str());
  if (db == nullptr) {
    fprintf(stderr, "lookup_runner: cannot open %s\n", o.db.c_str());
    return 66;
  }
  ZDIndexStats stats{};
  const bool hasGrid = ZDGetIndexStats(db, &stats);
  ZDCloseDatabase(db);
  if (!hasGrid) {
    fprintf(stderr, "lookup_runner: %s has no grid (looked up by the plain scan)\n", o.db.c_str());
    return 65;
  }
  printf("result: entries=%zu cells=%zu references=%zu chains=%zu rectangles=%zu bytes=%zu\n",
         stats.entries, stats.cells, stats.references, stats.chains, stats.rectangles, stats.bytes);
  return 0;
}

// Heap in use: the arenas' allocated bytes and the chunks malloc mapped on
// their own (large blocks), which uordblks leaves out.
size_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Private_Dirty of the whole process, in bytes; 0 when it cannot be read.
size_t privateDirty() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    size_t kib = 0;
    if (sscanf(line.c_str(), "Private_Dirty: %zu kB", &kib) == 1) return kib * 1024;
  }
  return 0;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// What opening the installed database costs the manager (see the top).
int measureOpenCost(const Options& o) {
  if (!o.deviceRoot.empty()) setenv("ZELK_DEVICE_ROOT", o.deviceRoot.c_str(), 1);
  const char* root = getenv("ZELK_DEVICE_ROOT");
  if (root == nullptr || root[0] == '\0') {
    fprintf(stderr, "lookup_runner: --open-cost needs ZELK_DEVICE_ROOT or --device-root\n");
    return 64;
  }
  const std::string installed = android::devicePath(android::TimeZoneDB::kInstalledPath);
  struct stat st {};
  if (stat(installed.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "lookup_runner: no installed database at %s\n", installed.c_str());
    return 66;
  }
  if (o.openCost == "digest") {
    // isDBFileValid needs an object, and making one opens a database: make it
    // under an empty root, where it finds none, then check the installed file.
    const std::string realRoot = root;
    char emptyRoot[] = "/tmp/lookup_runner.XXXXXX";
    if (mkdtemp(emptyRoot) == nullptr) {
      perror("mkdtemp");
      return 73;
    }
    setenv("ZELK_DEVICE_ROOT", emptyRoot, 1);
    android::TimeZoneDB* manager = android::TimeZoneDB::createTimeZoneDB();
    setenv("ZELK_DEVICE_ROOT", realRoot.c_str(), 1);
    rmdir(emptyRoot);
    auto start = std::chrono::steady_clock::now();
    const bool valid = manager->isDBFileValid(installed.c_str());
    const double ms = msSince(start);
    if (!valid) {
      fprintf(stderr, "lookup_runner: %s fails the digest check\n", installed.c_str());
      return 65;
    }
    fflush(stdout);
    printf("result: digest_ms=%.3f\n", ms);
    return 0;
  }
  // Two handles, as two callers of createTimeZoneDB make them; each one's
  // cost is what it adds to the process.
  double ms[2];
  long long heap[2], dirty[2];  // may be negative when memory was given back
  for (int handle = 0; handle < 2; ++handle) {
    const auto heapBefore = static_cast<long long>(heapInUse());
    const auto dirtyBefore = static_cast<long long>(privateDirty());
    auto start = std::chrono::steady_clock::now();
    android::TimeZoneDB* manager = android::TimeZoneDB::createTimeZoneDB();
    ms[handle] = msSince(start);
    heap[handle] = static_cast<long long>(heapInUse()) - heapBefore;
    dirty[handle] = static_cast<long long>(privateDirty()) - dirtyBefore;
    if (manager->getDBVersion() < 0) {
      fprintf(stderr, "lookup_runner: createTimeZoneDB opened no database under %s\n", root);
      return 66;
    }
  }
  fflush(stdout);
  printf("result: create_ms=%.3f heap1=%lld dirty1=%lld create2_ms=%.3f heap2=%lld dirty2=%lld\n",
         ms[0], heap[0], dirty[0], ms[1], heap[1], dirty[1]);
  return 0;
}

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  if (o.indexStats) return printIndexStats(o);
  if (!o.openCost.empty()) return measureOpenCost(o);
  std::vector<Point> points = readPoints(o.points);
  Runner runner(o);
  if (!o.compare.empty()) return compareWithPeer(runner, points, o);
  if (o.rss > 0) return peakMemory(runner, points, o.rss);
  return timeLookups(runner, points, o);
}
