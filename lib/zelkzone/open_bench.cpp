// What opening the world database costs through the library, beside a
// digest check of the same file (open, map, SHA-1 of every byte before the
// last 20, compare, unmap, close: what proving the file whole costs).
//
//   zelkzone_open_bench --world_db=FILE [benchmark flags]   (or ZELK_WORLD_DB)
//
// The database is copied into a directory of its own, and its index file
// written beside the copy with zelkzone_write_index, so that the benchmark
// changes nothing beside the given file. lib/zelkzone/measure-open runs this
// and compares the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zelkzone.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "timezone/sha1.h"

namespace {

std::string gDatabase;  // the copy, with its index file beside it

bool DigestCheck(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool valid = false;
  if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kSHA1HashSize)) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping != MAP_FAILED) {
      const auto* bytes = static_cast<const uint8_t*>(mapping);
      SHA1State state{};
      uint8_t digest[kSHA1HashSize];
      valid =
          SHA1Reset(&state) == kSHA1Success &&
          SHA1Input(&state, bytes, static_cast<uint32_t>(size - kSHA1HashSize)) == kSHA1Success &&
          SHA1Result(&state, digest) == kSHA1Success &&
          memcmp(digest, bytes + size - kSHA1HashSize, kSHA1HashSize) == 0;
      munmap(mapping, size);
    }
  }
  close(fd);
  return valid;
}

void BM_DigestCheck(benchmark::State& state) {
  bool valid = true;
  for (auto _ : state) valid = DigestCheck(gDatabase.c_str()) && valid;
  if (!valid) state.SkipWithError("the database's digest does not match");
}

// flags: zelkzone_open_with's; origin: the index the open must end up with.
void BM_Open(benchmark::State& state, unsigned flags, int origin) {
  bool expected = true;
  for (auto _ : state) {
    zelkzone_db* db = zelkzone_open_with(gDatabase.c_str(), flags, nullptr);
    expected = expected && db != nullptr && zelkzone_index_origin(db) == origin;
    zelkzone_close(db);
  }
  if (!expected) state.SkipWithError("the open failed or used another index");
}

bool Prepare(const std::string& world, std::string* directory) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/zelkzone-open-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  *directory = pattern;
  gDatabase = pattern + "/world.bin";
  {
    std::ifstream in(world, std::ios::binary);
    std::ofstream out(gDatabase, std::ios::binary);
    out << in.rdbuf();
    if (!in || !out) return false;
  }
  zelkzone_db* db = zelkzone_open_with(gDatabase.c_str(), ZELKZONE_OPEN_NO_INDEX_FILE, nullptr);
  const bool written = db != nullptr && zelkzone_write_index(db, nullptr) == ZELKZONE_OK;
  zelkzone_close(db);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  std::string world = getenv("ZELK_WORLD_DB") != nullptr ? getenv("ZELK_WORLD_DB") : "";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--world_db=", 11) == 0) {
      world = argv[i] + 11;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (world.empty()) {
    fprintf(stderr, "zelkzone_open_bench: no world database (--world_db=FILE or ZELK_WORLD_DB)\n");
    return 2;
  }
  std::string directory;
  if (!Prepare(world, &directory)) {
    fprintf(stderr, "zelkzone_open_bench: cannot copy %s and write its index file\n",
            world.c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("BM_DigestCheck", BM_DigestCheck)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Open/index_file", BM_Open, 0u, ZELKZONE_INDEX_FILE)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Open/index_file_verify_digest", BM_Open,
                               unsigned{ZELKZONE_OPEN_VERIFY_DIGEST}, ZELKZONE_INDEX_FILE)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Open/built_in_memory", BM_Open,
                               unsigned{ZELKZONE_OPEN_NO_INDEX_FILE}, ZELKZONE_INDEX_MEMORY)
      ->Unit(benchmark::kMillisecond);
  // What the check of the index file's claims, which the digest option
  // brings, saves against building the index.
  benchmark::RegisterBenchmark("BM_Open/built_in_memory_verify_digest", BM_Open,
                               unsigned{ZELKZONE_OPEN_NO_INDEX_FILE | ZELKZONE_OPEN_VERIFY_DIGEST},
                               ZELKZONE_INDEX_MEMORY)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink((directory + "/world.bin.idx").c_str());
  unlink((directory + "/world.bin.idx.lock").c_str());
  unlink(gDatabase.c_str());
  rmdir(directory.c_str());
  return 0;
}
