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
//   lookup_runner --db world.bin [--index FILE] --points FILE --cold-reads N
//       For the first N points, the lookup's time with its data cached and
//       after every line of the mapped database (and index) file is flushed
//       from the caches, and what the difference comes to in reads from
//       memory (see measureColdReads): "result: points=N latency_ns=L
//       warm_ns=W cold_ns=C reads_median=R ... calibration=..." (x86-64);
//       db_reads_median and index_reads_median with one file flushed only.
//   lookup_runner --db world.bin --index-stats
//       Prints what the bounding-box grid built at open holds and costs:
//       "result: entries=E cells=C references=R chains=H rectangles=Q bytes=B".
//   lookup_runner --db world.bin --points FILE --compare PEER_ANSWERS --diffs OUT
//       Compares our answer at every point with the peer's answer on the same
//       line, writes the points that differ, each with a reason, and prints
//       "result: agree=X total=Y shift=S rounding=G near=N rest=R" (the
//       differences by reason, see differenceReason).
//   lookup_runner --open-cost digest|create [--device-root DIR]
//       What opening costs the manager, as at a device's start: with
//       "digest", the time of isDBFileValid on the installed database alone;
//       with "create", the time of createTimeZoneDB, and the heap in use
//       (mallinfo2: arena plus mapped chunks) and private dirty memory
//       (/proc/self/smaps_rollup) it adds, for a first handle and then for a
//       second one on the same file, then the time of the first handle's
//       first query (first_lookup_ms). Run it in a fresh process for each
//       figure: "result: digest_ms=T" or "result: create_ms=T heap1=B ...".
//   lookup_runner --open-cost lookups --points FILE [--device-root DIR]
//       The queries after createTimeZoneDB in a fresh process, each timed:
//       with an index file in place, the first query in each row of its
//       cells checks the row's claims before it answers (and the first one
//       also the database's entries as far as its row needs). Prints
//       "result: lookups=N first_ms=T median_us=T worst_ms=T total_ms=T
//       again_total_ms=T" (the same queries once more, every row checked).
//   lookup_runner --first-lookups --points FILE [--device-root DIR] [--slice-units N]
//       What the first lookups cost a manager that finds no index file, as
//       on a device's first start or after an update: times the plain scan
//       of the first 2000 points on the installed database (scan_median_ms, as
//       ZDLookup without an index), removes the index file and its lock
//       beside the installed database, makes the manager (with N units per
//       lookup's slice of the build, or the manager's own), then times its
//       queries one by one, those points over and over, until its index is in
//       use and 100 queries more. Prints "result: scan_median_ms=S
//       build_lookups=L (the queries until the index was in use, the last
//       included) build_longest_ms=X build_median_ms=M (over those)
//       build_total_ms=T (those queries' times summed: back to back, the time
//       from the first lookup to the index in use) build_extra_ms=E (each less
//       its point's plain scan, summed: what the build cost them)
//       slices=K units=U after_median_ms=A (the queries after) heap_after=H
//       dirty_after=D (heap and private dirty memory the manager holds after
//       the build) dirty_peak=P (the most private dirty memory it held
//       during the build, read after each lookup) one_shot_ms=O (the whole build and write in one
//       call, ZDWriteIndexFile, as the first lookup made it before)".
//
// With --index the database's lookups go through that index file, mapped
// (as zdtool index writes it), instead of the index built at open; a file
// that does not attach is an error.
// With --no-safezone (not with --manager) the lookup asks for answers only,
// as the library and zdtool do unless the safezone is asked for.
// Without --manager a lookup is ZDLookup with the safezone wanted followed by
// reading the first value of every record, as the manager does; its answer is
// the zone ids joined by ','. With --manager it is
// TimeZoneDB::locationToTimeZone into a zeroed 100-byte buffer and the answer
// is the buffer's text; the manager opens the database found under
// ZELK_DEVICE_ROOT (or --device-root DIR), which --db is not used for.
#include <malloc.h>
#include <sys/mman.h>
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
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
  bool firstLookups = false;
  uint64_t sliceUnits = 0;
  bool manager = false;
  bool noSafezone = false;
  long rss = 0;
  long coldReads = 0;
  int passes = 1;
  bool indexStats = false;
};

[[noreturn]] void usage(const char* why) {
  fprintf(
      stderr,
      "lookup_runner: %s\n"
      "usage: lookup_runner --db FILE [--index FILE] --points FILE [--manager | --no-safezone]\n"
      "                     [--device-root DIR] [--passes N]\n"
      "                     [--answers OUT | --rss N | --cold-reads N |\n"
      "                      --compare PEER_ANSWERS --diffs OUT]\n"
      "       lookup_runner --db FILE --index-stats\n"
      "       lookup_runner --open-cost digest|create [--device-root DIR]\n"
      "       lookup_runner --open-cost lookups --points FILE [--device-root DIR]\n"
      "       lookup_runner --first-lookups --points FILE [--device-root DIR] [--slice-units "
      "N]\n",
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
    else if (a == "--no-safezone")
      o.noSafezone = true;
    else if (a == "--index-stats")
      o.indexStats = true;
    else if (a == "--first-lookups")
      o.firstLookups = true;
    else if (a == "--slice-units") {
      std::string v = value();
      char* end = nullptr;
      o.sliceUnits = strtoull(v.c_str(), &end, 10);
      if (*end != '\0' || o.sliceUnits == 0) usage("--slice-units takes a positive count");
    } else if (a == "--open-cost") {
      o.openCost = value();
      if (o.openCost != "digest" && o.openCost != "create" && o.openCost != "lookups")
        usage("--open-cost takes digest, create or lookups");
    } else if (a == "--passes") {
      std::string v = value();
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      if (*end != '\0' || n <= 0 || n > 100) usage("--passes takes a count from 1 to 100");
      o.passes = static_cast<int>(n);
    } else if (a == "--cold-reads") {
      std::string v = value();
      char* end = nullptr;
      o.coldReads = strtol(v.c_str(), &end, 10);
      if (*end != '\0' || o.coldReads <= 0) usage("--cold-reads takes a positive count");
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
  if (o.openCost == "lookups" && o.points.empty()) usage("--open-cost lookups needs --points");
  if (!o.openCost.empty()) return o;
  if (o.points.empty()) usage("--points is required");
  if (o.firstLookups) return o;
  if (o.db.empty() && !(o.manager && o.compare.empty())) usage("--db is required");
  if (o.noSafezone && o.manager) usage("--no-safezone is for ZDLookup, not --manager");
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
size_t lookupOnce(const ZDDatabase* db, Point p, bool wantSafezone = true) {
  return zelk::bench::LookupAsTheManagerDoes(db, p.lat, p.lon, wantSafezone);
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

// Why our answer differs from the peer's, as the nearest place (in database
// units) where our lookup gives the peer's answer:
//   kShift     3 units east: the polygon test runs 3 longitude units west of
//              the point the boxes are matched with, so ours there tests the
//              point itself;
//   kRounding  1 unit in either axis or both: a point within a unit of a
//              border can land on the other side once its degrees are cut
//              to whole units;
//   kNear      within kNearUnits in either axis (the two boundaries a few
//              units apart);
//   kRest      anything else: a difference the units do not explain.
enum class Reason { kShift, kRounding, kNear, kRest };
constexpr int32_t kNearUnits = 10;
constexpr int32_t kSearchUnits = 64;  // how far the rest are searched, for the record

struct Classified {
  Reason reason;
  std::string text;
};

Classified differenceReason(const ZDDatabase* db, Point p, const std::set<std::string>& peer) {
  if (ourZones(db, shifted(db, p, 0, 3)) == peer) return {Reason::kShift, "the test point's shift"};
  for (int32_t dLat = -1; dLat <= 1; ++dLat) {
    for (int32_t dLon = -1; dLon <= 1; ++dLon) {
      if ((dLat != 0 || dLon != 0) && ourZones(db, shifted(db, p, dLat, dLon)) == peer)
        return {Reason::kRounding, "grid rounding at a border"};
    }
  }
  for (int32_t r = 2; r <= kSearchUnits; ++r) {
    for (int32_t dLat = -r; dLat <= r; ++dLat) {
      for (int32_t dLon = -r; dLon <= r; ++dLon) {
        if (std::max(std::abs(dLat), std::abs(dLon)) != r) continue;
        if (ourZones(db, shifted(db, p, dLat, dLon)) == peer) {
          std::string text = "ours gives the peer's answer " + std::to_string(r) + " units away";
          if (r <= kNearUnits)
            return {Reason::kNear, "within " + std::to_string(kNearUnits) + " units: " + text};
          return {Reason::kRest, "the rest: " + text};
        }
      }
    }
  }
  return {Reason::kRest, "the rest: not within " + std::to_string(kSearchUnits) + " units"};
}

long peakRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

// Runs lookups over the points: time, answers, or the peak-memory count.
class Runner {
 public:
  explicit Runner(const Options& o) : wantSafezone_(!o.noSafezone) {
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
    if (manager_ == nullptr) return lookupOnce(db_, p, wantSafezone_);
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
  const char* mode() const {
    return manager_ != nullptr ? "manager" : wantSafezone_ ? "lookup" : "lookup-answers";
  }

 private:
  bool wantSafezone_;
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
  size_t agree = 0;
  size_t counts[4] = {};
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
    Classified why = differenceReason(runner.db(), points[i], theirs);
    ++counts[static_cast<int>(why.reason)];
    fprintf(diffs, "%.6f %.6f | %s | %s | %s\n", points[i].lat, points[i].lon,
            joinSet(ours).c_str(), joinSet(theirs).c_str(), why.text.c_str());
  }
  if (fclose(diffs) != 0) {
    perror(o.diffs.c_str());
    return 74;
  }
  fflush(stdout);
  printf("result: agree=%zu total=%zu shift=%zu rounding=%zu near=%zu rest=%zu\n", agree,
         points.size(), counts[static_cast<int>(Reason::kShift)],
         counts[static_cast<int>(Reason::kRounding)], counts[static_cast<int>(Reason::kNear)],
         counts[static_cast<int>(Reason::kRest)]);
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
  if (o.openCost == "lookups") {
    const std::vector<Point> points = readPoints(o.points);
    android::TimeZoneDB* manager = android::TimeZoneDB::createTimeZoneDB();
    if (manager->getDBVersion() < 0) {
      fprintf(stderr, "lookup_runner: createTimeZoneDB opened no database under %s\n", root);
      return 66;
    }
    std::vector<double> ms;
    ms.reserve(points.size());
    for (const Point& p : points) {
      char answer[kAnswerBufferSize] = {};
      auto start = std::chrono::steady_clock::now();
      manager->locationToTimeZone(p.lat, p.lon, answer, sizeof answer);
      ms.push_back(msSince(start));
    }
    const double first = ms.front();
    double total = 0;
    for (double m : ms) total += m;
    // The same queries again, every row they meet checked by now.
    auto again = std::chrono::steady_clock::now();
    for (const Point& p : points) {
      char answer[kAnswerBufferSize] = {};
      manager->locationToTimeZone(p.lat, p.lon, answer, sizeof answer);
    }
    const double againMs = msSince(again);
    std::sort(ms.begin(), ms.end());
    fflush(stdout);
    printf(
        "result: lookups=%zu first_ms=%.3f median_us=%.3f worst_ms=%.3f total_ms=%.3f "
        "again_total_ms=%.3f\n",
        ms.size(), first, ms[ms.size() / 2] * 1000, ms.back(), total, againMs);
    return 0;
  }
  // Two handles, as two callers of createTimeZoneDB make them; each one's
  // cost is what it adds to the process.
  double ms[2];
  long long heap[2], dirty[2];  // may be negative when memory was given back
  android::TimeZoneDB* first = nullptr;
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
    if (first == nullptr) first = manager;
  }
  // The first handle's first query: where the manager maps, or builds and
  // writes, the index it did not find at the open.
  char answer[kAnswerBufferSize] = {};
  auto start = std::chrono::steady_clock::now();
  first->locationToTimeZone(47.5f, 8.5f, answer, sizeof answer);
  const double firstLookupMs = msSince(start);
  if (strncmp(answer, "error:", 6) == 0) {
    fprintf(stderr, "lookup_runner: the first query answered %s\n", answer);
    return 66;
  }
  fflush(stdout);
  printf(
      "result: create_ms=%.3f heap1=%lld dirty1=%lld create2_ms=%.3f heap2=%lld dirty2=%lld "
      "first_lookup_ms=%.3f\n",
      ms[0], heap[0], dirty[0], ms[1], heap[1], dirty[1], firstLookupMs);
  return 0;
}

// The points --first-lookups times: the first of the file.
constexpr size_t kFirstPoints = 2000;

double medianMs(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// What the first lookups cost a manager that finds no index (see the top).
int measureFirstLookups(const Options& o, const std::vector<Point>& points) {
  if (!o.deviceRoot.empty()) setenv("ZELK_DEVICE_ROOT", o.deviceRoot.c_str(), 1);
  const char* root = getenv("ZELK_DEVICE_ROOT");
  if (root == nullptr || root[0] == '\0') {
    fprintf(stderr, "lookup_runner: --first-lookups needs ZELK_DEVICE_ROOT or --device-root\n");
    return 64;
  }
  const std::string installed = android::devicePath(android::TimeZoneDB::kInstalledPath);
  const std::string index = android::TimeZoneDB::indexPathFor(installed.c_str());
  ZDDatabase* plain = ZDOpenDatabaseUnindexed(installed.c_str());
  if (plain == nullptr) {
    fprintf(stderr, "lookup_runner: no database at %s\n", installed.c_str());
    return 66;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> scan;
  size_t sink = 0;
  // The build's lookups go through the first points too, over and over:
  // more than the build takes.
  const std::vector<Point> first(points.begin(),
                                 points.begin() + std::min<size_t>(points.size(), kFirstPoints));
  for (const Point& p : first) {
    const auto start = Clock::now();
    sink += lookupOnce(plain, p);
    scan.push_back(msSince(start));
  }
  const double scanMedian = medianMs(scan);
  // The whole build and write in one call, as the first lookup made it.
  const std::string oneShotPath = index + ".one-shot";
  const auto oneShotStart = Clock::now();
  const ZDIndexStatus oneShot = ZDWriteIndexFile(plain, oneShotPath.c_str());
  const double oneShotMs = msSince(oneShotStart);
  unlink(oneShotPath.c_str());
  unlink((oneShotPath + ".lock").c_str());
  ZDCloseDatabase(plain);
  if (oneShot != ZDIndexStatus::Ok) {
    fprintf(stderr, "lookup_runner: the one-shot build failed: %s\n",
            ZDIndexStatusToString(oneShot));
    return 70;
  }
  unlink(index.c_str());
  unlink((index + ".lock").c_str());

  if (o.sliceUnits != 0) android::TimeZoneDB::setIndexSliceUnits(o.sliceUnits);
  const long long heapBefore = static_cast<long long>(heapInUse());
  const long long dirtyBefore = static_cast<long long>(privateDirty());
  const ZDSliceWork workBefore = ZDGetSliceWork();
  android::TimeZoneDB* manager = android::TimeZoneDB::createTimeZoneDB();
  if (manager->getDBVersion() < 0) {
    fprintf(stderr, "lookup_runner: createTimeZoneDB opened no database under %s\n", root);
    return 66;
  }
  std::vector<double> during, after;
  long long dirtyPeak = 0;
  char answer[kAnswerBufferSize];
  for (size_t i = 0; after.size() < 100; ++i) {
    if (during.size() > 100000) {
      fprintf(stderr, "lookup_runner: the index is not in use after 100000 queries\n");
      return 70;
    }
    memset(answer, 0, sizeof answer);
    const bool building = manager->indexOrigin() == ZDIndexOrigin::None;
    const auto start = Clock::now();
    const Point& p = first[i % first.size()];
    manager->locationToTimeZone(p.lat, p.lon, answer, sizeof answer);
    (building ? during : after).push_back(msSince(start));
    sink += strlen(answer);
    // Outside the timing: what the build holds meanwhile.
    if (building) {
      dirtyPeak = std::max(dirtyPeak, static_cast<long long>(privateDirty()) - dirtyBefore);
    }
  }
  const ZDSliceWork work = ZDGetSliceWork();
  const long long heapAfter = static_cast<long long>(heapInUse()) - heapBefore;
  const long long dirtyAfter = static_cast<long long>(privateDirty()) - dirtyBefore;
  if (manager->indexOrigin() != ZDIndexOrigin::File) {
    fprintf(stderr, "lookup_runner: the index in use is not the file\n");
    return 70;
  }
  // Each lookup of the build less the plain scan of its point.
  double extra = 0;
  for (size_t i = 0; i < during.size(); ++i) extra += during[i] - scan[i % scan.size()];
  fflush(stdout);
  printf(
      "result: scan_median_ms=%.3f build_lookups=%zu build_longest_ms=%.3f build_median_ms=%.3f "
      "build_total_ms=%.1f build_extra_ms=%.1f slices=%llu units=%llu after_median_ms=%.4f "
      "heap_after=%lld "
      "dirty_after=%lld dirty_peak=%lld one_shot_ms=%.1f sink=%zu\n",
      scanMedian, during.size(), *std::max_element(during.begin(), during.end()), medianMs(during),
      std::accumulate(during.begin(), during.end(), 0.0), extra,
      static_cast<unsigned long long>(work.slices - workBefore.slices),
      static_cast<unsigned long long>(work.units - workBefore.units), medianMs(after), heapAfter,
      dirtyAfter, dirtyPeak, oneShotMs, sink % 2);
  return 0;
}

// --- dependent memory reads of a lookup, by flushed-cache timing -----------
//
// A lookup whose data has been flushed from every cache waits on memory once
// for each read whose address depends on an earlier one; reads it can issue
// together overlap. So the time a lookup takes after the lines of the mapped
// database and index files are flushed, less its time with them cached,
// divided by the latency of one read from memory, estimates the length of
// its longest chain of dependent reads. The latency is measured the same
// way: chains of pointers of known length through a buffer much larger than
// the caches (in pages of the file mappings' size), their lines flushed, then
// walked and timed; the time that each further read adds is one read from
// memory. The chains between the shortest and the longest, estimated as a
// lookup is, check the estimate. (A long walk through the buffer costs more
// a step: it also waits on the page tables, which the flushes here leave
// cached; its figure is printed beside.)

#if defined(__x86_64__)

struct MappedRange {
  uintptr_t begin;
  uintptr_t end;
};

// The parts of this process's mappings of the files at `paths` that lie
// inside the files (flushing a page past the end of a file would fault).
std::vector<MappedRange> fileMappings(const std::vector<std::string>& paths) {
  std::vector<std::string> real;
  std::vector<off_t> sizes;
  for (const std::string& path : paths) {
    char* resolved = realpath(path.c_str(), nullptr);
    struct stat st {};
    if (resolved == nullptr || stat(resolved, &st) != 0) {
      free(resolved);
      continue;
    }
    real.emplace_back(resolved);
    sizes.push_back(st.st_size);
    free(resolved);
  }
  std::vector<MappedRange> ranges;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long begin = 0, end = 0, offset = 0;
    char perms[8] = {};
    int pathAt = 0;
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &begin, &end, perms, &offset,
               &pathAt) < 4 ||
        pathAt == 0 || perms[0] != 'r')
      continue;
    std::string path = line.substr(static_cast<size_t>(pathAt));
    for (size_t i = 0; i < real.size(); ++i) {
      if (path != real[i] || static_cast<off_t>(offset) >= sizes[i]) continue;
      unsigned long long inFile = static_cast<unsigned long long>(sizes[i]) - offset;
      ranges.push_back(
          {static_cast<uintptr_t>(begin), static_cast<uintptr_t>(std::min(end, begin + inFile))});
    }
  }
  return ranges;
}

void flushLines(uintptr_t begin, uintptr_t end) {
  for (uintptr_t p = begin & ~uintptr_t{63}; p < end; p += 64)
    _mm_clflush(reinterpret_cast<const void*>(p));
}

void flushRanges(const std::vector<MappedRange>& ranges) {
  for (const MappedRange& r : ranges) flushLines(r.begin, r.end);
  _mm_mfence();
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A cycle through every line of a buffer much larger than the caches, in a
// random order: each step of a walk along it is one read from memory.
class PointerChase {
 public:
  static constexpr size_t kBytes = size_t{256} << 20;
  static constexpr size_t kLine = 64;

  PointerChase() {
    void* mem = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      perror("mmap");
      exit(71);
    }
    // Pages of 4 KiB, as the file mappings have: the walk then misses the
    // TLB as often as a lookup does.
    madvise(mem, kBytes, MADV_NOHUGEPAGE);
    base_ = static_cast<uint8_t*>(mem);
    size_t lines = kBytes / kLine;
    std::vector<uint32_t> order(lines);
    for (size_t i = 0; i < lines; ++i) order[i] = static_cast<uint32_t>(i);
    // Sattolo's shuffle: one cycle through every line.
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (size_t i = lines - 1; i > 0; --i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      size_t j = static_cast<size_t>((state >> 33) % i);
      std::swap(order[i], order[j]);
    }
    for (size_t i = 0; i < lines; ++i) at(i) = line(order[i]);
  }
  ~PointerChase() { munmap(base_, kBytes); }

  // Nanoseconds per step of a long walk.
  double latencyNs(size_t steps) {
    void* p = line(0);
    int64_t start = nowNs();
    for (size_t i = 0; i < steps; ++i) p = *static_cast<void**>(p);
    int64_t ns = nowNs() - start;
    sink_ = p;
    return static_cast<double>(ns) / static_cast<double>(steps);
  }

  // A walk of `steps` reads starting at line `from`, after the lines it
  // reads are flushed and `evict` has run; the time it takes, in ns.
  template <typename Evict>
  int64_t flushedWalkNs(size_t from, int steps, Evict evict) {
    void* chain[64];
    void* p = line(from);
    for (int i = 0; i < steps && i < 64; ++i) {
      chain[i] = p;
      p = *static_cast<void**>(p);
    }
    evict();
    for (int i = 0; i < steps && i < 64; ++i) _mm_clflush(chain[i]);
    _mm_mfence();
    p = line(from);
    int64_t start = nowNs();
    for (int i = 0; i < steps; ++i) p = *static_cast<void* volatile*>(p);
    int64_t ns = nowNs() - start;
    sink_ = p;
    return ns;
  }

 private:
  void*& at(size_t i) { return *reinterpret_cast<void**>(base_ + i * kLine); }
  void* line(size_t i) { return base_ + i * kLine; }

  uint8_t* base_ = nullptr;
  void* volatile sink_ = nullptr;
};

int64_t medianOf(std::vector<int64_t> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

int measureColdReads(Runner& runner, const std::vector<Point>& points, const Options& o) {
  std::vector<std::string> files = {o.db};
  if (!o.index.empty()) files.push_back(o.index);
  std::vector<MappedRange> ranges = fileMappings(files);
  if (ranges.empty()) {
    fprintf(stderr, "lookup_runner: no mapping of %s found in /proc/self/maps\n", o.db.c_str());
    return 70;
  }
  size_t mapped = 0;
  for (const MappedRange& r : ranges) mapped += r.end - r.begin;

  PointerChase chase;
  chase.latencyNs(size_t{1} << 20);  // pages in, TLB and caches settled
  double walkLatency = chase.latencyNs(size_t{4} << 20);

  // Chains of known length, flushed and timed like a lookup: the slope from
  // the shortest to the longest is the latency of one read from memory.
  constexpr int kChains[] = {0, 1, 2, 4, 8, 16};
  constexpr size_t kChainCount = sizeof kChains / sizeof kChains[0];
  double chainNs[kChainCount];
  for (size_t c = 0; c < kChainCount; ++c) {
    std::vector<int64_t> ns;
    // The files' lines flushed first, as before a lookup, so that the walk
    // finds the TLB as a lookup does.
    for (size_t i = 0; i < 401; ++i)
      ns.push_back(chase.flushedWalkNs(i * 4099 + 17, kChains[c], [&] { flushRanges(ranges); }));
    chainNs[c] = static_cast<double>(medianOf(ns));
  }
  double latency =
      (chainNs[kChainCount - 1] - chainNs[1]) / (kChains[kChainCount - 1] - kChains[1]);
  std::string calibration;
  for (size_t c = 1; c + 1 < kChainCount; ++c) {
    char text[64];
    snprintf(text, sizeof text, "%s%d:%.2f", calibration.empty() ? "" : ",", kChains[c],
             (chainNs[c] - chainNs[0]) / latency);
    calibration += text;
  }

  // Besides both files flushed, each on its own: the reads of the index's
  // grid, entries and chain records, and those of the database's polygons
  // and zone records.
  std::vector<MappedRange> dbRanges = fileMappings({o.db});
  std::vector<MappedRange> indexRanges;
  if (!o.index.empty()) indexRanges = fileMappings({o.index});

  size_t count = std::min(points.size(), static_cast<size_t>(o.coldReads));
  constexpr int kRepeats = 3;
  size_t sink = 0;
  auto fastest = [&](Point p, const std::vector<MappedRange>* flush) {
    int64_t best = INT64_MAX;
    for (int r = 0; r < kRepeats; ++r) {
      if (flush != nullptr) flushRanges(*flush);
      int64_t start = nowNs();
      sink += runner.once(p);
      best = std::min(best, nowNs() - start);
    }
    return best;
  };
  std::vector<int64_t> warm, cold;
  std::vector<double> reads, dbReads, indexReads;
  for (size_t i = 0; i < count; ++i) {
    Point p = points[i];
    sink += runner.once(p);
    int64_t bestWarm = fastest(p, nullptr);
    int64_t bestCold = fastest(p, &ranges);
    warm.push_back(bestWarm);
    cold.push_back(bestCold);
    reads.push_back(static_cast<double>(bestCold - bestWarm) / latency);
    dbReads.push_back(static_cast<double>(fastest(p, &dbRanges) - bestWarm) / latency);
    if (!indexRanges.empty())
      indexReads.push_back(static_cast<double>(fastest(p, &indexRanges) - bestWarm) / latency);
  }
  gSink = sink;
  auto quantile = [](std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  double mean = 0;
  for (double r : reads) mean += r;
  mean /= static_cast<double>(reads.size());
  fflush(stdout);
  printf(
      "result: points=%zu mapped_bytes=%zu latency_ns=%.1f walk_latency_ns=%.1f warm_ns=%lld "
      "cold_ns=%lld reads_median=%.2f reads_mean=%.2f reads_p10=%.2f reads_p90=%.2f "
      "db_reads_median=%.2f index_reads_median=%.2f calibration=%s\n",
      count, mapped, latency, walkLatency, static_cast<long long>(medianOf(warm)),
      static_cast<long long>(medianOf(cold)), quantile(reads, 0.5), mean, quantile(reads, 0.1),
      quantile(reads, 0.9), quantile(dbReads, 0.5),
      indexRanges.empty() ? 0.0 : quantile(indexReads, 0.5), calibration.c_str());
  return 0;
}

#else

int measureColdReads(Runner&, const std::vector<Point>&, const Options&) {
  fprintf(stderr,
          "lookup_runner: --cold-reads flushes cache lines with x86-64 instructions only\n");
  return 69;
}

#endif

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  if (o.indexStats) return printIndexStats(o);
  if (!o.openCost.empty()) return measureOpenCost(o);
  std::vector<Point> points = readPoints(o.points);
  if (o.firstLookups) return measureFirstLookups(o, points);
  Runner runner(o);
  if (!o.compare.empty()) return compareWithPeer(runner, points, o);
  if (o.rss > 0) return peakMemory(runner, points, o.rss);
  if (o.coldReads > 0) return measureColdReads(runner, points, o);
  return timeLookups(runner, points, o);
}
