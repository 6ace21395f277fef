// Benchmarks of the zone lookup, the manager's query, the manager's open and
// the SHA-1 module (beside OpenSSL's SHA-1), in memory and over a file as the
// manager's digest check reads it.
//
// Inputs, by flag or environment variable:
//   --world_db=FILE   or ZELK_WORLD_DB     the world zone database (world.bin)
//   --points_dir=DIR  or ZELK_POINTS_DIR   uniform.txt, zone1970.txt, border.txt, cities.txt,
//                                          bisected.txt, one "lat lon" per line
//                                          (bench/make-points)
// A benchmark whose input is missing is not registered; a line on stderr
// says so. BM_ManagerQuery, BM_CreateTimeZoneDB and BM_OpenWithIndexOverDigest
// open the world database as the installed database of a device root:
// ZELK_DEVICE_ROOT when it holds one, else a temporary root made for the run;
// BM_OpenWithIndexOverDigest with the index file that the manager's first
// query writes there in place, and its counters give its ratio to the digest
// check and the goal. The manager logs through the
// host log; set ANDROID_LOG_TAGS (for example "*:e") to choose what it writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lookup_once.h"
#include "platform/device_path.h"
#include "timezone/TimeZoneDB.h"
#include "timezone/sha1.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"

namespace {

struct Point {
  float lat;
  float lon;
};

std::string gWorldDb;
std::string gPointsDir;

std::string takeFlag(int* argc, char** argv, const char* name) {
  std::string prefix = std::string("--") + name + "=";
  std::string value;
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      value = argv[i] + prefix.size();
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  return value;
}

bool isFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<Point> readPoints(const std::string& path) {
  std::vector<Point> points;
  std::ifstream in(path);
  double lat, lon;
  while (in >> lat >> lon) points.push_back({static_cast<float>(lat), static_cast<float>(lon)});
  return points;
}

// The temporary device root this run made, removed at exit.
std::string gMadeRoot;

void removeMadeRoot() {
  const std::string installed = gMadeRoot + android::TimeZoneDB::kInstalledPath;
  unlink((installed + ".idx").c_str());
  unlink((installed + ".idx.lock").c_str());
  unlink(installed.c_str());
  rmdir((gMadeRoot + "/data/offlinetz").c_str());
  rmdir((gMadeRoot + "/data").c_str());
  rmdir(gMadeRoot.c_str());
}

// A device root whose installed database is the world database.
std::string deviceRoot() {
  static std::string root = [] {
    const char* given = getenv("ZELK_DEVICE_ROOT");
    if (given != nullptr && given[0] != '\0' &&
        isFile(android::devicePath(android::TimeZoneDB::kInstalledPath)))
      return std::string(given);
    char pattern[] = "/tmp/zonedb_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return std::string();
    std::string made = pattern;
    std::string dir = made + "/data/offlinetz";
    if (mkdir((made + "/data").c_str(), 0755) != 0 || mkdir(dir.c_str(), 0755) != 0)
      return std::string();
    std::string installed = made + android::TimeZoneDB::kInstalledPath;
    char absolute[PATH_MAX];
    if (realpath(gWorldDb.c_str(), absolute) == nullptr ||
        symlink(absolute, installed.c_str()) != 0)
      return std::string();
    setenv("ZELK_DEVICE_ROOT", made.c_str(), 1);
    gMadeRoot = made;
    atexit(removeMadeRoot);
    fprintf(stderr, "zonedb_bench: device root %s\n", made.c_str());
    return made;
  }();
  return root;
}

// ZDOpenDatabase prints a line per open on stdout; while opens are timed in a
// loop, stdout goes to /dev/null so the report stays readable. The print is
// still made, and timed.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~QuietStdout() {
    fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }

 private:
  int saved_;
};

void BM_Lookup(benchmark::State& state, std::string pointsFile) {
  std::vector<Point> points = readPoints(pointsFile);
  if (points.empty()) {
    state.SkipWithError(("no points in " + pointsFile).c_str());
    return;
  }
  ZDDatabase* db;
  {
    QuietStdout quiet;
    db = ZDOpenDatabase(gWorldDb.c_str());
  }
  if (db == nullptr) {
    state.SkipWithError(("cannot open " + gWorldDb).c_str());
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    Point p = points[i];
    if (++i == points.size()) i = 0;
    benchmark::DoNotOptimize(zelk::bench::LookupAsTheManagerDoes(db, p.lat, p.lon));
  }
  state.SetItemsProcessed(state.iterations());
  ZDCloseDatabase(db);
}

// The world database's index file, written once per run in a temporary
// directory and removed at exit.
std::string gIndexFile;

void removeIndexFile() {
  unlink(gIndexFile.c_str());
  unlink((gIndexFile + ".lock").c_str());
  rmdir(gIndexFile.substr(0, gIndexFile.rfind('/')).c_str());
}

const std::string& worldIndexFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/zonedb_bench_index.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return std::string();
    std::string file = std::string(pattern) + "/world.idx";
    ZDDatabase* db;
    {
      QuietStdout quiet;
      db = ZDOpenDatabaseUnindexed(gWorldDb.c_str());
    }
    const bool written = db != nullptr && ZDWriteIndexFile(db, file.c_str()) == ZDIndexStatus::Ok;
    ZDCloseDatabase(db);
    if (!written) {
      rmdir(pattern);
      return std::string();
    }
    gIndexFile = file;
    atexit(removeIndexFile);
    return file;
  }();
  return path;
}

// The world database with its index file mapped, as the manager opens it.
ZDDatabase* openWithIndexFile() {
  if (worldIndexFile().empty()) return nullptr;
  ZDDatabase* db;
  {
    QuietStdout quiet;
    db = ZDOpenDatabaseUnindexed(gWorldDb.c_str());
  }
  if (db != nullptr && ZDAttachIndexFile(db, worldIndexFile().c_str()) != ZDIndexStatus::Ok) {
    ZDCloseDatabase(db);
    return nullptr;
  }
  return db;
}

// BM_Lookup through the mapped index file; with wantSafezone false, the
// lookup of a caller that asks for answers only (the library's and zdtool's
// default), which measures no distance.
void BM_LookupMapped(benchmark::State& state, std::string pointsFile, bool wantSafezone) {
  std::vector<Point> points = readPoints(pointsFile);
  ZDDatabase* db = openWithIndexFile();
  if (points.empty() || db == nullptr) {
    state.SkipWithError("no points, or no index file for the world database");
    ZDCloseDatabase(db);
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    Point p = points[i];
    if (++i == points.size()) i = 0;
    benchmark::DoNotOptimize(zelk::bench::LookupAsTheManagerDoes(db, p.lat, p.lon, wantSafezone));
  }
  state.SetItemsProcessed(state.iterations());
  ZDCloseDatabase(db);
}

// Opening the world database and mapping and checking its index file; and
// building the index in memory instead (what a first open without a file
// costs, less the write).
void BM_OpenWithIndexFile(benchmark::State& state) {
  if (worldIndexFile().empty()) {
    state.SkipWithError("no index file for the world database");
    return;
  }
  QuietStdout quiet;
  for (auto _ : state) {
    ZDDatabase* db = ZDOpenDatabaseUnindexed(gWorldDb.c_str());
    const bool attached =
        db != nullptr && ZDAttachIndexFile(db, worldIndexFile().c_str()) == ZDIndexStatus::Ok;
    state.PauseTiming();
    ZDCloseDatabase(db);
    state.ResumeTiming();
    if (!attached) {
      state.SkipWithError("the index file does not attach");
      break;
    }
  }
}

void BM_OpenBuildingIndex(benchmark::State& state) {
  QuietStdout quiet;
  for (auto _ : state) {
    ZDDatabase* db = ZDOpenDatabase(gWorldDb.c_str());
    state.PauseTiming();
    ZDCloseDatabase(db);
    state.ResumeTiming();
  }
}

void BM_ManagerQuery(benchmark::State& state, std::string pointsFile) {
  std::vector<Point> points = readPoints(pointsFile);
  if (points.empty() || deviceRoot().empty()) {
    state.SkipWithError("no points, or no device root for the world database");
    return;
  }
  android::TimeZoneDB* manager;  // lives to the end, as in the service
  {
    QuietStdout quiet;
    manager = android::TimeZoneDB::createTimeZoneDB();
  }
  size_t i = 0;
  for (auto _ : state) {
    Point p = points[i];
    if (++i == points.size()) i = 0;
    char buffer[100];
    memset(buffer, 0, sizeof buffer);
    manager->locationToTimeZone(p.lat, p.lon, buffer, sizeof buffer);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}

// Digest check of the installed database and its open, as the service's
// start does it.
void BM_CreateTimeZoneDB(benchmark::State& state) {
  if (deviceRoot().empty()) {
    state.SkipWithError("no device root for the world database");
    return;
  }
  bool opened = true;
  {
    QuietStdout quiet;
    for (auto _ : state) {
      android::TimeZoneDB* manager = android::TimeZoneDB::createTimeZoneDB();
      opened = opened && manager->getDBVersion() >= 0;
      state.PauseTiming();
      manager->closeDB();  // the service never closes; here it would run out of descriptors
      delete manager;
      state.ResumeTiming();
    }
  }
  if (!opened) state.SkipWithError("createTimeZoneDB did not open the world database");
}

// The device root's index file as the manager's first lookup writes it
// (the manager maps it at every later open), or "" when none is there.
const std::string& indexInPlace() {
  static const std::string path = []() -> std::string {
    if (deviceRoot().empty()) return "";
    const std::string indexPath = android::TimeZoneDB::indexPathFor(
        android::devicePath(android::TimeZoneDB::kInstalledPath).c_str());
    QuietStdout quiet;
    android::TimeZoneDB* manager = android::TimeZoneDB::createTimeZoneDB();
    char buffer[100] = {};
    manager->locationToTimeZone(47.5f, 8.5f, buffer, sizeof buffer);
    manager->closeDB();
    delete manager;
    return isFile(indexPath) ? indexPath : "";
  }();
  return path;
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The goal of the manager's open with the index in place: within 10 % of
// the digest check it cannot do without.
constexpr double kOpenGoal = 1.1;

// The digest check of the installed database alone (isDBFileValid), then
// createTimeZoneDB with its index file in place (the digest check, the open
// and the index's attach), alternately in one run: the time reported is
// createTimeZoneDB's; the counters give both medians, their ratio and the
// goal beside it.
void BM_OpenWithIndexOverDigest(benchmark::State& state) {
  const std::string& indexPath = indexInPlace();
  if (indexPath.empty()) {
    state.SkipWithError("no index file in the device root");
    return;
  }
  struct stat before {};
  stat(indexPath.c_str(), &before);
  const std::string installed = android::devicePath(android::TimeZoneDB::kInstalledPath);
  // The manager only for its digest check: one with no database to open.
  android::TimeZoneDB* checker;
  {
    const std::string root = deviceRoot();
    setenv("ZELK_DEVICE_ROOT", "/nonexistent", 1);
    checker = new android::TimeZoneDB();
    setenv("ZELK_DEVICE_ROOT", root.c_str(), 1);
  }
  std::vector<double> digestMs, createMs;
  bool ok = true;
  {
    QuietStdout quiet;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      ok = checker->isDBFileValid(installed.c_str()) && ok;
      const auto checked = std::chrono::steady_clock::now();
      android::TimeZoneDB* manager = android::TimeZoneDB::createTimeZoneDB();
      const auto opened = std::chrono::steady_clock::now();
      ok = manager->getDBVersion() >= 0 && ok;
      digestMs.push_back(std::chrono::duration<double, std::milli>(checked - start).count());
      createMs.push_back(std::chrono::duration<double, std::milli>(opened - checked).count());
      state.SetIterationTime(std::chrono::duration<double>(opened - checked).count());
      // One query, untimed: it must answer through the file in place, not
      // build and write a new one.
      char buffer[100] = {};
      manager->locationToTimeZone(47.5f, 8.5f, buffer, sizeof buffer);
      manager->closeDB();  // the service never closes; here it would run out of descriptors
      delete manager;
    }
  }
  delete checker;
  struct stat after {};
  stat(indexPath.c_str(), &after);
  if (!ok || after.st_ino != before.st_ino || after.st_mtime != before.st_mtime) {
    state.SkipWithError("the digest check failed, or the index file was written anew");
    return;
  }
  const double digest = medianOf(digestMs), create = medianOf(createMs);
  state.counters["digest_ms"] = digest;
  state.counters["create_ms"] = create;
  state.counters["ratio"] = create / digest;
  state.counters["goal"] = kOpenGoal;
}

constexpr size_t kSHA1Bytes = size_t{64} << 20;

const std::vector<uint8_t>& sha1Input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(kSHA1Bytes);
    std::mt19937_64 rng(0x5a1);
    for (size_t i = 0; i < bytes.size(); i += 8) {
      uint64_t v = rng();
      memcpy(&bytes[i], &v, 8);
    }
    return bytes;
  }();
  return data;
}

bool oursDigest(const std::vector<uint8_t>& data, uint8_t digest[kSHA1HashSize]) {
  SHA1State state;
  memset(&state, 0, sizeof state);
  return SHA1Reset(&state) == kSHA1Success &&
         SHA1Input(&state, data.data(), static_cast<uint32_t>(data.size())) == kSHA1Success &&
         SHA1Result(&state, digest) == kSHA1Success;
}

bool opensslDigest(const std::vector<uint8_t>& data, uint8_t digest[kSHA1HashSize]) {
  unsigned int size = 0;
  return EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) == 1 &&
         size == kSHA1HashSize;
}

void BM_SHA1(benchmark::State& state, bool (*digestOf)(const std::vector<uint8_t>&, uint8_t*)) {
  const std::vector<uint8_t>& data = sha1Input();
  uint8_t ours[kSHA1HashSize], reference[kSHA1HashSize];
  if (!digestOf(data, ours) || !opensslDigest(data, reference) ||
      memcmp(ours, reference, kSHA1HashSize) != 0) {
    state.SkipWithError("the digest differs from OpenSSL's");
    return;
  }
  for (auto _ : state) {
    uint8_t digest[kSHA1HashSize];
    benchmark::DoNotOptimize(digestOf(data, digest));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

// The SHA-1 input and its digest as a file, removed at exit.
std::string gSHA1File;

void removeSHA1File() { unlink(gSHA1File.c_str()); }

const std::string& sha1File() {
  static const std::string path = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/zonedb_bench_sha1.XXXXXX";
    int fd = mkstemp(&pattern[0]);
    if (fd < 0) return std::string();
    const std::vector<uint8_t>& data = sha1Input();
    uint8_t digest[kSHA1HashSize];
    bool ok = oursDigest(data, digest);
    for (size_t at = 0; ok && at < data.size();) {
      const ssize_t put = write(fd, data.data() + at, data.size() - at);
      ok = put > 0;
      at += ok ? static_cast<size_t>(put) : 0;
    }
    ok = ok && write(fd, digest, kSHA1HashSize) == static_cast<ssize_t>(kSHA1HashSize);
    close(fd);
    gSHA1File = pattern;
    atexit(removeSHA1File);
    return ok ? pattern : std::string();
  }();
  return path;
}

// The manager's digest check (isDBFileValid) over a 64 MiB file in the page
// cache: read piece by piece into a buffer and hashed, beside BM_SHA1/openssl
// over the same bytes in memory.
void BM_SHA1File(benchmark::State& state) {
  const std::string& path = sha1File();
  if (path.empty()) {
    state.SkipWithError("cannot write the file to check");
    return;
  }
  // The manager only for its digest check: one with no database to open.
  android::TimeZoneDB* manager;
  {
    const char* root = getenv("ZELK_DEVICE_ROOT");
    const std::string saved = root != nullptr ? root : "";
    setenv("ZELK_DEVICE_ROOT", "/nonexistent", 1);
    manager = new android::TimeZoneDB();
    if (root != nullptr) {
      setenv("ZELK_DEVICE_ROOT", saved.c_str(), 1);
    } else {
      unsetenv("ZELK_DEVICE_ROOT");
    }
  }
  if (!manager->isDBFileValid(path.c_str())) {
    state.SkipWithError("the digest check refuses the file");
    delete manager;
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager->isDBFileValid(path.c_str()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(sha1Input().size()));
  delete manager;
}

void registerBenchmarks() {
  bool haveDb = isFile(gWorldDb);
  if (!haveDb) {
    fprintf(stderr,
            "zonedb_bench: no world database (--world_db=FILE or ZELK_WORLD_DB); skipping "
            "BM_Lookup, BM_ManagerQuery and BM_CreateTimeZoneDB\n");
  }
  for (const char* set : {"uniform", "zone1970", "border", "cities", "bisected"}) {
    if (!haveDb) break;
    if (gPointsDir.empty()) {
      fprintf(stderr,
              "zonedb_bench: no point files (--points_dir=DIR or ZELK_POINTS_DIR, made by "
              "bench/make-points); skipping BM_Lookup and BM_ManagerQuery\n");
      break;
    }
    std::string file = gPointsDir + "/" + set + ".txt";
    if (!isFile(file)) {
      fprintf(
          stderr,
          "zonedb_bench: no %s (--points_dir=DIR or ZELK_POINTS_DIR, made by bench/make-points); "
          "skipping BM_Lookup/%s and BM_ManagerQuery/%s\n",
          file.c_str(), set, set);
      continue;
    }
    benchmark::RegisterBenchmark((std::string("BM_Lookup/") + set).c_str(), BM_Lookup, file);
    benchmark::RegisterBenchmark((std::string("BM_LookupMapped/") + set).c_str(), BM_LookupMapped,
                                 file, true);
    benchmark::RegisterBenchmark((std::string("BM_LookupMappedAnswers/") + set).c_str(),
                                 BM_LookupMapped, file, false);
    benchmark::RegisterBenchmark((std::string("BM_ManagerQuery/") + set).c_str(), BM_ManagerQuery,
                                 file);
  }
  if (haveDb) {
    benchmark::RegisterBenchmark("BM_CreateTimeZoneDB", BM_CreateTimeZoneDB)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_OpenWithIndexOverDigest", BM_OpenWithIndexOverDigest)
        ->UseManualTime()
        ->Iterations(15)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_OpenWithIndexFile", BM_OpenWithIndexFile)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_OpenBuildingIndex", BM_OpenBuildingIndex)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_SHA1/ours", BM_SHA1, oursDigest)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SHA1/openssl", BM_SHA1, opensslDigest)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SHA1File/isDBFileValid", BM_SHA1File)
      ->Unit(benchmark::kMillisecond);
}

std::string flagOrEnv(int* argc, char** argv, const char* flag, const char* env) {
  std::string value = takeFlag(argc, argv, flag);
  if (value.empty() && getenv(env) != nullptr) value = getenv(env);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  gWorldDb = flagOrEnv(&argc, argv, "world_db", "ZELK_WORLD_DB");
  gPointsDir = flagOrEnv(&argc, argv, "points_dir", "ZELK_POINTS_DIR");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
