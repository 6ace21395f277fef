// The index file: CRC-32C on the CPU's instructions and in portable code,
// the file a database's index is written to, and what attaching it checks.
// Whatever the file holds, a lookup answers as the plain scan does: a file
// that fails a check is not used, and a file that passes its checks but
// names what it does not hold sends the lookup to the plain scan.
#include "timezone/zonedb_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "timezone/crc32c.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_internal.h"
#include "timezone/zonedb_reader.h"
#include "zdtool/database_writer.h"

namespace {

using zdtest::DatabasePtr;
using zdtest::Describe;
using zdtest::IndexBytes;
using zdtest::ReadFile;
using zdtest::TempFile;

// ---------------------------------------------------------------------------
// CRC-32C.

TEST(Crc32c, KnownValues) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t crc;
  };
  std::vector<uint8_t> ascending(32), descending(32);
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<uint8_t>(i);
    descending[i] = static_cast<uint8_t>(31 - i);
  }
  const std::string digits = "123456789";
  // The check value of the catalogue of CRCs and the vectors of RFC 3720.
  const Case cases[] = {
      {"no bytes", {}, 0x00000000},
      {"123456789", std::vector<uint8_t>(digits.begin(), digits.end()), 0xE3069283},
      {"32 zeros", std::vector<uint8_t>(32, 0x00), 0x8A9136AA},
      {"32 ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {"0 to 31", ascending, 0x46DD794E},
      {"31 to 0", descending, 0x113FDB5C},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZDCrc32c(0, c.bytes.data(), c.bytes.size()), c.crc) << c.name;
    EXPECT_EQ(ZDCrc32cPortable(0, c.bytes.data(), c.bytes.size()), c.crc) << c.name;
  }
}

// Lengths around the switch to three interleaved streams and the 8-byte
// steps, at every alignment; pieces fed one after another and combined.
TEST(Crc32c, InstructionsPortableCodePiecesAndCombinationAgree) {
  std::vector<uint8_t> bytes(3 * 65536 + 64);
  std::mt19937 rng(5);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  for (size_t length : {1, 7, 8, 9, 63, 4095, 12287, 12288, 12289, 12295, 100001, 3 * 65536}) {
    for (size_t align = 0; align < 8; ++align) {
      const uint8_t* p = bytes.data() + align;
      const uint32_t whole = ZDCrc32cPortable(0, p, length);
      EXPECT_EQ(ZDCrc32c(0, p, length), whole) << length << " at " << align;
      const size_t cut = length / 3;
      EXPECT_EQ(ZDCrc32c(ZDCrc32c(0, p, cut), p + cut, length - cut), whole) << length;
      EXPECT_EQ(
          ZDCrc32cCombine(ZDCrc32c(0, p, cut), ZDCrc32c(0, p + cut, length - cut), length - cut),
          whole)
          << length;
    }
  }
  // Every single bit changed changes the CRC.
  std::vector<uint8_t> flipped(bytes.begin(), bytes.begin() + 20000);
  const uint32_t original = ZDCrc32c(0, flipped.data(), flipped.size());
  for (size_t bit = 0; bit < flipped.size() * 8; bit += 997) {
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_NE(ZDCrc32c(0, flipped.data(), flipped.size()), original) << bit;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  }
}

// ---------------------------------------------------------------------------
// Fixtures.

constexpr double kUnitsPerDegreeLat = (1 << 20) / 90.0;
constexpr double kUnitsPerDegreeLon = (1 << 20) / 180.0;

zdtool::UnitPoint Units(double lat, double lon) {
  return {static_cast<int32_t>(std::lround(lat * kUnitsPerDegreeLat)),
          static_cast<int32_t>(std::lround(lon * kUnitsPerDegreeLon))};
}

// Rectangles (one with a hole), a long wavy outline (chains), a short one, a zone
// whose name is stored once and referred to, and a cluster of small
// squares in one grid cell (lat 5.625-5.977, lon 0-0.703), more than its
// first block holds: every section of the index has records.
std::vector<uint8_t> SmallWorld(double shift = 0) {
  zdtool::DatabaseHeader header;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  auto rect = [&](double s, double w, double n, double e) {
    return zdtool::UnitRing{Units(s, w), Units(n, w), Units(n, e), Units(s, e)};
  };
  EXPECT_TRUE(writer.AddPolygon({"Test/Square"}, {rect(0, 0, 2, 2)}, &error)) << error;
  EXPECT_TRUE(
      writer.AddPolygon({"Test/Framed"}, {rect(-2, 3, 0, 5), rect(-1.5, 3.5, -0.5, 4.5)}, &error))
      << error;
  zdtool::UnitRing wavy;
  for (int i = 0; i < 700; ++i) {
    const double t = 2 * M_PI * i / 700;
    const double r = 1.5 * (1 + 0.25 * std::sin(13 * t));
    wavy.push_back(Units(3 + shift + r * std::sin(t), 1 + r * std::cos(t)));
  }
  EXPECT_TRUE(writer.AddPolygon({"Test/Wavy"}, {wavy}, &error)) << error;
  EXPECT_TRUE(writer.AddPolygon({"Test/Square"}, {rect(5, 5, 6, 6)}, &error)) << error;
  // A short outline, walked from its references.
  zdtool::UnitRing hexagon;
  for (int i = 5; i >= 0; --i) {
    hexagon.push_back(Units(-1.2 + 0.6 * std::sin(M_PI * i / 3), 1 + 0.6 * std::cos(M_PI * i / 3)));
  }
  EXPECT_TRUE(writer.AddPolygon({"Test/Hexagon"}, {hexagon}, &error)) << error;
  for (int i = 0; i < 20; ++i) {
    const double s = 5.65 + 0.06 * (i / 5), w = 0.05 + 0.12 * (i % 5);
    EXPECT_TRUE(writer.AddPolygon({"Test/Cluster"}, {rect(s, w, s + 0.04, w + 0.08)}, &error))
        << error;
  }
  std::vector<uint8_t> file;
  EXPECT_TRUE(writer.Build(&file, &error)) << error;
  return file;
}

std::vector<std::pair<float, float>> Points() {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> lat(-2.5f, 6.5f), lon(-1.0f, 6.5f);
  std::vector<std::pair<float, float>> points;
  for (int i = 0; i < 3000; ++i) points.emplace_back(lat(rng), lon(rng));
  std::uniform_real_distribution<float> clusterLat(5.6f, 6.0f), clusterLon(-0.05f, 0.75f);
  for (int i = 0; i < 600; ++i) points.emplace_back(clusterLat(rng), clusterLon(rng));
  return points;
}

// Points whose answer differs from the plain scan's.
int Differences(const ZDDatabase* db) {
  int differences = 0;
  for (const auto& [lat, lon] : Points()) {
    float a = -1, b = -1;
    ZDResult* index = ZDLookup(db, lat, lon, &a);
    ZDResult* scan = ZDLookupByScan(db, lat, lon, &b);
    if (Describe(index, a) != Describe(scan, b) && ++differences <= 3) {
      ADD_FAILURE() << "at " << lat << ", " << lon << ": " << Describe(index, a) << " vs "
                    << Describe(scan, b);
    }
    ZDFreeResults(index);
    ZDFreeResults(scan);
  }
  return differences;
}

// The header's fields, by their place in the file.
constexpr size_t kVersionAt = 8, kDigestAt = 32, kCellsPerAxisAt = 64, kEntryCountAt = 68;
constexpr size_t kSectionsAt = 128, kSectionCount = 15;
// The header's last unused word, before the sections' places.
constexpr size_t kReserved2At = 124;
enum {
  kEntries,
  kOccupied,
  kOccupiedBefore,
  kFirstBlocks,
  kMoreBlocks,
  kZones,
  kChains,
  kMoreCells,
  kMoreCellsBefore,
  kMoreStart,
  kWholeCells,
  kWholeCellsBefore,
  kWholeEntry,
  kBoxes,
  kWholeRecords
};

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
uint64_t SectionOffset(const std::vector<uint8_t>& b, int s) {
  uint64_t v;
  memcpy(&v, &b[kSectionsAt + 16 * s], 8);
  return v;
}
uint64_t SectionBytes(const std::vector<uint8_t>& b, int s) {
  uint64_t v;
  memcpy(&v, &b[kSectionsAt + 16 * s + 8], 8);
  return v;
}

// The first word of a bit map of cells, past the first, with a cell set.
uint64_t UsedWord(const std::vector<uint8_t>& b, int s) {
  for (uint64_t w = 1; w < SectionBytes(b, s) / 8; ++w) {
    uint64_t bits;
    memcpy(&bits, &b[SectionOffset(b, s) + 8 * w], 8);
    if (bits != 0) return w;
  }
  ADD_FAILURE() << "no cell of section " << s << " past the first word";
  return 0;
}

// A new CRC after a change: the file then passes its CRC, and only the
// other checks stand between it and the lookup.
void Reseal(std::vector<uint8_t>& b) {
  Put32(b, b.size() - 4, ZDCrc32cPortable(0, b.data(), b.size() - 4));
}

// ---------------------------------------------------------------------------
// Writing and attaching.

TEST(ZoneDbIndexFile, WrittenFileIsTheIndexBytesAndAnswersAsThePlainScan) {
  const std::vector<uint8_t> file = SmallWorld();
  TempFile database(file);
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(ZDGetIndexOrigin(db.get()), ZDIndexOrigin::None);
  ZDIndexStats none{};
  EXPECT_FALSE(ZDGetIndexStats(db.get(), &none));

  TempFile index({}, "db.idx");
  // Created as any new file of the process is: 0666 less the umask.
  const mode_t mask = umask(027);
  const ZDIndexStatus status = ZDWriteIndexFile(db.get(), index.path().c_str());
  umask(mask);
  ASSERT_EQ(status, ZDIndexStatus::Ok);
  const std::vector<uint8_t> written = ReadFile(index.path());
  EXPECT_EQ(written, IndexBytes(db.get()));  // the same bytes every time
  struct stat st;
  ASSERT_EQ(stat(index.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  unlink((index.path() + ".lock").c_str());

  ASSERT_EQ(ZDAttachIndexFile(db.get(), index.path().c_str()), ZDIndexStatus::Ok);
  EXPECT_EQ(ZDGetIndexOrigin(db.get()), ZDIndexOrigin::File);
  ZDIndexStats mapped{};
  ASSERT_TRUE(ZDGetIndexStats(db.get(), &mapped));
  EXPECT_EQ(mapped.bytes, written.size());
  EXPECT_GT(mapped.chains, 0u);
  EXPECT_GE(mapped.rectangles, 3u);
  EXPECT_EQ(Differences(db.get()), 0);

  // The same index built in memory.
  DatabasePtr memory(ZDOpenDatabase(database.path().c_str()));
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(ZDGetIndexOrigin(memory.get()), ZDIndexOrigin::Memory);
  ZDIndexStats built{};
  ASSERT_TRUE(ZDGetIndexStats(memory.get(), &built));
  EXPECT_EQ(built.bytes, mapped.bytes);
  EXPECT_EQ(built.references, mapped.references);
}

// Files that must not be used. What the header says, and where it places
// the sections, is checked when the file is attached: a file that fails is
// refused, and the database keeps the index it had (none here) and answers
// as the plain scan. What the sections hold is checked where a lookup first
// reads it, a row of cells at a time: such a file is attached, and the
// lookups in the rows it damaged answer by the plain scan. Checked whole at
// once (claims checked), it is refused: its CRC, or what it says of the
// database, fails.
TEST(ZoneDbIndexFile, FilesThatFailACheckAreRefused) {
  const std::vector<uint8_t> file = SmallWorld();
  TempFile database(file);
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  const std::vector<uint8_t> good = IndexBytes(db.get());
  // The index of a database that differs in one polygon.
  TempFile other(SmallWorld(0.25));
  DatabasePtr otherDb(ZDOpenDatabaseUnindexed(other.path().c_str()));
  ASSERT_NE(otherDb, nullptr);
  const std::vector<uint8_t> otherIndex = IndexBytes(otherDb.get());

  using Change = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    Change change;
    ZDIndexStatus status;  // at open, or (not atOpen) with every claim checked
    bool atOpen = true;
  };
  std::vector<Case> cases = {
      {"empty file", [](auto& b) { b.clear(); }, ZDIndexStatus::Truncated},
      {"the database itself", [&](auto& b) { b = file; }, ZDIndexStatus::Foreign},
      {"cut to its header", [](auto& b) { b.resize(300); }, ZDIndexStatus::Truncated},
      {"last byte cut", [](auto& b) { b.pop_back(); }, ZDIndexStatus::Truncated},
      {"a byte appended", [](auto& b) { b.push_back(0); }, ZDIndexStatus::Truncated},
      {"another format version, resealed",
       [](auto& b) {
         Put32(b, kVersionAt, Get32(b, kVersionAt) + 1);
         Reseal(b);
       },
       ZDIndexStatus::Foreign},
      {"index of another database", [&](auto& b) { b = otherIndex; }, ZDIndexStatus::Stale},
      {"digest changed, resealed",
       [](auto& b) {
         b[kDigestAt + 7] ^= 1;
         Reseal(b);
       },
       ZDIndexStatus::Stale},
      {"CRC changed", [](auto& b) { b[b.size() - 2] ^= 0x10; }, ZDIndexStatus::Damaged, false},
      {"header count changed", [](auto& b) { b[kEntryCountAt] ^= 1; }, ZDIndexStatus::Damaged},
      {"grid size changed, resealed",
       [](auto& b) {
         Put32(b, kCellsPerAxisAt, Get32(b, kCellsPerAxisAt) - 1);
         Reseal(b);
       },
       ZDIndexStatus::Damaged},
      {"entry count changed, resealed",
       [](auto& b) {
         Put32(b, kEntryCountAt, Get32(b, kEntryCountAt) + 1);
         Reseal(b);
       },
       ZDIndexStatus::Damaged},
      {"section moved off its alignment, resealed",
       [](auto& b) {
         const uint64_t moved = SectionOffset(b, kZones) + 4;
         memcpy(&b[kSectionsAt + 16 * kZones], &moved, 8);
         Reseal(b);
       },
       ZDIndexStatus::Damaged},
      {"section past the end, resealed",
       [](auto& b) {
         const uint64_t moved = b.size() + 64 * 1024;
         memcpy(&b[kSectionsAt + 16 * kChains], &moved, 8);
         Reseal(b);
       },
       ZDIndexStatus::Damaged},
      // Each count one that a lookup in a cell of the word reads.
      {"running cell count wrong, resealed",
       [](auto& b) {
         const uint64_t at = SectionOffset(b, kOccupiedBefore) + 4 * UsedWord(b, kOccupied);
         Put32(b, at, Get32(b, at) + 1);
         Reseal(b);
       },
       ZDIndexStatus::Misleading, false},
      {"running count of cells with further blocks wrong, resealed",
       [](auto& b) {
         const uint64_t at = SectionOffset(b, kMoreCellsBefore) + 4 * UsedWord(b, kMoreCells);
         Put32(b, at, Get32(b, at) + 1);
         Reseal(b);
       },
       ZDIndexStatus::Misleading, false},
      {"running count of whole cells wrong, resealed",
       [](auto& b) {
         // Past the last whole cell: whole cells side by side often share
         // their entry, so that one cell further on would name the same.
         const uint64_t at = SectionOffset(b, kWholeCellsBefore) + 4 * UsedWord(b, kWholeCells);
         Put32(b, at, Get32(b, at) + (1u << 20));
         Reseal(b);
       },
       ZDIndexStatus::Misleading, false},
      {"cell bit set past the last cell, resealed",
       [](auto& b) {
         const uint64_t last = SectionOffset(b, kOccupied) + SectionBytes(b, kOccupied) - 1;
         b[last] |= 0x80;
         Reseal(b);
       },
       // No lookup reads it: the file's answers are its database's.
       ZDIndexStatus::Ok, false},
  };
  // One bit flipped in each section, at its first, middle and last byte,
  // in the padding after it and in the header's unused bytes: the CRC tells.
  bool padded = false;
  for (int s = 0; s < static_cast<int>(kSectionCount); ++s) {
    const uint64_t bytes = SectionBytes(good, s);
    if (bytes == 0) continue;
    for (const uint64_t at : {uint64_t{0}, bytes / 2, bytes - 1}) {
      cases.push_back({"a bit flipped in a section",
                       [s, at](auto& b) { b[SectionOffset(b, s) + at] ^= 4; },
                       ZDIndexStatus::Damaged, false});
    }
    if ((SectionOffset(good, s) + bytes) % 64 != 0) {
      padded = true;
      cases.push_back({"a bit flipped in the padding after a section",
                       [s](auto& b) { b[SectionOffset(b, s) + SectionBytes(b, s)] ^= 1; },
                       ZDIndexStatus::Damaged, false});
    }
  }
  EXPECT_TRUE(padded) << "the fixture's sections leave no padding to damage";
  cases.push_back({"a bit flipped in the header's unused bytes",
                   [](auto& b) { b[kReserved2At] ^= 1; }, ZDIndexStatus::Damaged, false});
  cases.push_back(
      {"a bit flipped in the digest", [](auto& b) { b[kDigestAt] ^= 1; }, ZDIndexStatus::Stale});

  ZDIndexPolicy claims{false, false, 0};
  claims.checkClaims = true;
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.change(bytes);
    TempFile index(bytes, "db.idx");
    if (c.atOpen) {
      EXPECT_EQ(ZDAttachIndexFile(db.get(), index.path().c_str()), c.status) << c.name;
      EXPECT_EQ(ZDGetIndexOrigin(db.get()), ZDIndexOrigin::None) << c.name;
    } else {
      DatabasePtr fresh(ZDOpenDatabaseUnindexed(database.path().c_str()));
      ASSERT_NE(fresh, nullptr);
      EXPECT_EQ(ZDAttachIndexFile(fresh.get(), index.path().c_str()), ZDIndexStatus::Ok) << c.name;
      EXPECT_EQ(Differences(fresh.get()), 0) << c.name;
    }
    DatabasePtr checked(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(ZDAttachIndexFileWith(checked.get(), index.path().c_str(), &claims), c.status)
        << c.name;
    EXPECT_EQ(ZDGetIndexOrigin(checked.get()),
              c.status == ZDIndexStatus::Ok ? ZDIndexOrigin::File : ZDIndexOrigin::None)
        << c.name;
  }
  EXPECT_EQ(Differences(db.get()), 0);

  TempFile missing({}, "present");
  EXPECT_EQ(ZDAttachIndexFile(db.get(), (missing.path() + ".absent").c_str()),
            ZDIndexStatus::Missing);
  char dir[] = "/tmp/zonedb-index-dir-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EXPECT_EQ(ZDAttachIndexFile(db.get(), dir), ZDIndexStatus::Unreadable);
  // A FIFO is refused without waiting for a writer; the writer opened late
  // only ends the wait of an attach that blocks.
  const std::string fifo = std::string(dir) + "/db.idx";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> attached{false};
  std::thread writer([&] {
    for (int i = 0; i < 50 && !attached; ++i) usleep(100 * 1000);
    if (attached) return;
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ZDAttachIndexFile(db.get(), fifo.c_str()), ZDIndexStatus::Unreadable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  attached = true;
  writer.join();
  unlink(fifo.c_str());
  rmdir(dir);

  // A refused file leaves an index attached before in place.
  TempFile goodFile(good, "good.idx");
  ASSERT_EQ(ZDAttachIndexFile(db.get(), goodFile.path().c_str()), ZDIndexStatus::Ok);
  TempFile stale(otherIndex, "stale.idx");
  EXPECT_EQ(ZDAttachIndexFile(db.get(), stale.path().c_str()), ZDIndexStatus::Stale);
  EXPECT_EQ(ZDGetIndexOrigin(db.get()), ZDIndexOrigin::File);
  EXPECT_EQ(Differences(db.get()), 0);
}

// Files whose CRC was made to match again after they were made to lie: to
// name records they do not hold, or to send a lookup through more than the
// plain scan would test (an entry twice, entries out of order, a polygon
// that is not its entry's, boxes and shapes not the database's). Each is
// refused when it is attached, and the answers stay the plain scan's.
TEST(ZoneDbIndexFile, ForgedFilesAreRefused) {
  TempFile database(SmallWorld());
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  const std::vector<uint8_t> good = IndexBytes(db.get());
  ASSERT_GT(SectionBytes(good, kMoreBlocks), 0u) << "a cell with further blocks";
  ASSERT_GT(SectionBytes(good, kWholeEntry), 0u) << "a cell that one box covers";
  // A block: four rows of eight 16-bit box sides, then eight zone numbers,
  // then eight targets (kind in bits 0-1, a rectangle's inset in bits 2-3,
  // entry number from bit 4). Unused slots hold an empty box and zeros.
  auto eachSlot = [](std::vector<uint8_t>& b, int section,
                     const std::function<void(std::vector<uint8_t>&, size_t, size_t, size_t)>& f) {
    for (uint64_t at = SectionOffset(b, section);
         at < SectionOffset(b, section) + SectionBytes(b, section); at += 128) {
      for (size_t k = 0; k < 8; ++k) f(b, at + 64 + 4 * k, at + 96 + 4 * k, k);
    }
  };
  auto used = [](const std::vector<uint8_t>& b, uint64_t block, size_t k) {
    int16_t minLat, maxLat;
    memcpy(&minLat, &b[block + 2 * k], 2);
    memcpy(&maxLat, &b[block + 32 + 2 * k], 2);
    return minLat <= maxLat;
  };
  // The first block with at least two references.
  auto fullerBlock = [&](const std::vector<uint8_t>& b) {
    for (uint64_t at = SectionOffset(b, kFirstBlocks);
         at < SectionOffset(b, kFirstBlocks) + SectionBytes(b, kFirstBlocks); at += 128) {
      if (used(b, at, 1)) return at;
    }
    ADD_FAILURE() << "no block of two references";
    return SectionOffset(b, kFirstBlocks);
  };
  auto copySlot = [](std::vector<uint8_t>& b, uint64_t block, size_t from, size_t to) {
    for (size_t row = 0; row < 4; ++row) {
      memcpy(&b[block + 16 * row + 2 * to], &b[block + 16 * row + 2 * from], 2);
    }
    memcpy(&b[block + 64 + 4 * to], &b[block + 64 + 4 * from], 4);
    memcpy(&b[block + 96 + 4 * to], &b[block + 96 + 4 * from], 4);
  };
  // Entries: one word each, the polygon offset, the zone record's offset and
  // the first chain record (all ones: none) in the widths the header gives.
  struct Packed {
    uint32_t polyRun, zone, chains;
  };
  constexpr size_t kFieldBitsAt = 53;
  auto mask = [](uint32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; };
  auto unpack = [&](const std::vector<uint8_t>& b, uint64_t at) {
    const uint32_t poly = b[kFieldBitsAt], zone = b[kFieldBitsAt + 1], chain = b[kFieldBitsAt + 2];
    uint64_t word;
    memcpy(&word, &b[at], 8);
    const uint64_t chains = (word >> (poly + zone)) & mask(chain);
    return Packed{static_cast<uint32_t>(word & mask(poly)),
                  static_cast<uint32_t>((word >> poly) & mask(zone)),
                  chains == mask(chain) ? UINT32_MAX : static_cast<uint32_t>(chains)};
  };
  auto repack = [&](std::vector<uint8_t>& b, uint64_t at, Packed p) {
    const uint32_t poly = b[kFieldBitsAt], zone = b[kFieldBitsAt + 1], chain = b[kFieldBitsAt + 2];
    const uint64_t chains = p.chains == UINT32_MAX ? mask(chain) : (p.chains & mask(chain));
    const uint64_t word = (p.polyRun & mask(poly)) | (uint64_t{p.zone & mask(zone)} << poly) |
                          (chains << (poly + zone));
    memcpy(&b[at], &word, 8);
  };
  auto eachEntry = [](std::vector<uint8_t>& b, const std::function<void(size_t)>& f) {
    for (uint64_t at = SectionOffset(b, kEntries);
         at < SectionOffset(b, kEntries) + SectionBytes(b, kEntries); at += 8) {
      f(at);
    }
  };
  auto entryAt = [](const std::vector<uint8_t>& b, uint32_t entry) {
    return SectionOffset(b, kEntries) + 8 * uint64_t{entry};
  };
  // Whole records: the box, the zone record, polygon and chains, the shape
  // and the entry number.
  auto eachWholeRecord = [](std::vector<uint8_t>& b, const std::function<void(size_t)>& f) {
    for (uint64_t at = SectionOffset(b, kWholeRecords);
         at < SectionOffset(b, kWholeRecords) + SectionBytes(b, kWholeRecords); at += 40) {
      f(at);
    }
  };
  using Change = std::function<void(std::vector<uint8_t>&)>;
  const std::pair<const char*, Change> cases[] = {
      {"entry numbers past the entries",
       [&](auto& b) {
         eachSlot(b, kFirstBlocks, [](auto& b, size_t, size_t target, size_t) {
           Put32(b, target, (Get32(b, target) & 0xF) | 0xFFFFFFF0u);
         });
       }},
      {"zone numbers past the zones",
       [&](auto& b) {
         eachSlot(b, kFirstBlocks,
                  [](auto& b, size_t zone, size_t, size_t) { Put32(b, zone, 1u << 30); });
       }},
      // Per occupied cell, the number of its first further block; a cell's
      // further blocks run up to the next cell's.
      {"further blocks past the blocks",
       [](auto& b) {
         // Five blocks more for every cell, all of them past the last.
         uint32_t added = 0;
         for (uint64_t at = SectionOffset(b, kMoreStart);
              at < SectionOffset(b, kMoreStart) + SectionBytes(b, kMoreStart); at += 4) {
           Put32(b, at, Get32(b, at) + (added += 5));
         }
       }},
      {"further blocks that run backwards",
       [](auto& b) {
         for (uint64_t at = SectionOffset(b, kMoreStart);
              at < SectionOffset(b, kMoreStart) + SectionBytes(b, kMoreStart); at += 4) {
           Put32(b, at, 0x7FFFFFFF - Get32(b, at));
         }
       }},
      {"whole cells' records past the records",
       [](auto& b) {
         for (uint64_t at = SectionOffset(b, kWholeEntry);
              at < SectionOffset(b, kWholeEntry) + SectionBytes(b, kWholeEntry); at += 4) {
           Put32(b, at, Get32(b, at) + (1u << 27));
         }
       }},
      {"whole records naming entries past the entries",
       [&](auto& b) { eachWholeRecord(b, [&](size_t at) { Put32(b, at + 32, 1u << 27); }); }},
      {"chains past the chain records",
       [&](auto& b) {
         eachEntry(b, [&](size_t at) {
           // The last record: the polygon's run past the section.
           Packed p = unpack(b, at);
           if (p.chains != UINT32_MAX) {
             p.chains = static_cast<uint32_t>(SectionBytes(b, kChains) / 20 - 1);
             repack(b, at, p);
           }
         });
         // The whole records of those entries say the same.
         eachWholeRecord(b, [&](size_t at) {
           if (Get32(b, at + 24) != UINT32_MAX)
             Put32(b, at + 24, static_cast<uint32_t>(SectionBytes(b, kChains) / 20 - 1));
         });
       }},
      {"zone texts past the data",
       [](auto& b) {
         for (uint64_t at = SectionOffset(b, kZones);
              at < SectionOffset(b, kZones) + SectionBytes(b, kZones); at += 16) {
           Put32(b, at + 4, 0xFFFFFF00u);
         }
       }},
      {"an entry listed twice in a cell", [&](auto& b) { copySlot(b, fullerBlock(b), 0, 1); }},
      {"a cell's entries out of order",
       [&](auto& b) {
         const uint64_t block = fullerBlock(b);
         std::vector<uint8_t> saved = b;
         copySlot(b, block, 1, 0);
         copySlot(saved, block, 0, 1);
         for (size_t row = 0; row < 4; ++row)
           memcpy(&b[block + 16 * row + 2], &saved[block + 16 * row + 2], 2);
         memcpy(&b[block + 64 + 4], &saved[block + 64 + 4], 4);
         memcpy(&b[block + 96 + 4], &saved[block + 96 + 4], 4);
       }},
      {"an unused slot before a used one",
       [&](auto& b) {
         const uint64_t block = fullerBlock(b);
         for (size_t row = 0; row < 4; ++row) {
           const int16_t side = row < 2 ? INT16_MAX : INT16_MIN;
           memcpy(&b[block + 16 * row], &side, 2);
         }
         Put32(b, block + 64, 0);
         Put32(b, block + 96, 0);
       }},
      {"references' polygon offsets sent to another polygon",
       [&](auto& b) {
         uint32_t longest = 0;
         eachEntry(b, [&](size_t at) {
           if (unpack(b, at).chains != UINT32_MAX) longest = unpack(b, at).polyRun;
         });
         int changed = 0;
         eachSlot(b, kFirstBlocks, [&](auto& b, size_t zone, size_t target, size_t k) {
           if (used(b, zone - 64 - 4 * k, k) && (Get32(b, target) & 3) == 0 &&
               Get32(b, zone) != longest) {
             Put32(b, zone, longest);
             ++changed;
           }
         });
         EXPECT_GT(changed, 0);
       }},
      {"a rectangle answered from a reference to an outline",
       [&](auto& b) {
         // A reference to an entry with chain records, whose polygon is long;
         // its zone word the entry's own zone, as a rectangle's would be.
         int changed = 0;
         eachSlot(b, kFirstBlocks, [&](auto& b, size_t zone, size_t target, size_t k) {
           if (!used(b, zone - 64 - 4 * k, k) || (Get32(b, target) & 0xF) != 0) return;
           const Packed p = unpack(b, entryAt(b, Get32(b, target) >> 4));
           if (p.chains == UINT32_MAX || changed++ != 0) return;
           // The zone number of the entry's zone record.
           uint32_t number = 0;
           while (Get32(b, SectionOffset(b, kZones) + 16 * number) != p.zone) ++number;
           Put32(b, target, Get32(b, target) | 1);
           Put32(b, zone, number);
         });
         EXPECT_GT(changed, 0);
       }},
      {"an entry's polygon offset moved",
       [&](auto& b) {
         Packed p = unpack(b, SectionOffset(b, kEntries));
         p.polyRun += 2;
         repack(b, SectionOffset(b, kEntries), p);
       }},
      {"an entry's word with a bit set above its fields",
       [&](auto& b) { b[SectionOffset(b, kEntries) + 7] |= 0x80; }},
      {"an outline's zone another one",
       [&](auto& b) {
         // Entries walked from their references (never answered from a
         // rectangle's), and their whole cells' records alike: only the
         // database tells.
         std::set<uint32_t> walked;
         for (const int section : {kFirstBlocks, kMoreBlocks}) {
           eachSlot(b, section, [&](auto& b, size_t zone, size_t target, size_t k) {
             if (used(b, zone - 64 - 4 * k, k) && (Get32(b, target) & 0xF) == 4)
               walked.insert(Get32(b, target) >> 4);
           });
         }
         for (const uint32_t entry : walked) {
           Packed p = unpack(b, entryAt(b, entry));
           p.zone ^= 1;
           repack(b, entryAt(b, entry), p);
         }
         eachWholeRecord(b, [&](size_t at) {
           if (walked.count(Get32(b, at + 32)) != 0) Put32(b, at + 16, Get32(b, at + 16) ^ 1);
         });
         EXPECT_GT(walked.size(), 0u);
       }},
      {"a whole record's polygon another entry's",
       [&](auto& b) {
         // The polygon of the last entry, whose box lies elsewhere.
         const Packed last =
             unpack(b, entryAt(b, static_cast<uint32_t>(SectionBytes(b, kEntries) / 8 - 1)));
         eachWholeRecord(b, [&](size_t at) { Put32(b, at + 20, last.polyRun); });
       }},
      {"a whole record's zone another one",
       [&](auto& b) {
         eachWholeRecord(b, [&](size_t at) { Put32(b, at + 16, Get32(b, at + 16) ^ 1); });
       }},
      {"a whole record's box wider than the database's",
       [&](auto& b) {
         eachWholeRecord(b, [&](size_t at) { Put32(b, at + 8, Get32(b, at + 8) + 1000); });
       }},
      {"a rectangle's east side far west of its box",
       [&](auto& b) {
         int changed = 0;
         eachWholeRecord(b, [&](size_t at) {
           if (Get32(b, at + 28) != 0) {
             Put32(b, at + 28, (Get32(b, at + 28) & 3) | 0xFFFFFFF0u);
             ++changed;
           }
         });
         eachSlot(b, kFirstBlocks, [&](auto& b, size_t, size_t target, size_t) {
           if ((Get32(b, target) & 3) != 0) {
             Put32(b, target, Get32(b, target) ^ 0xC);
             ++changed;
           }
         });
         EXPECT_GT(changed, 0);
       }},
      {"a whole cell given the record of an entry that does not cover it",
       [&](auto& b) {
         // Every whole cell sent to the record after its own.
         const uint64_t records = SectionBytes(b, kWholeRecords) / 40;
         ASSERT_GT(records, 1u);
         for (uint64_t at = SectionOffset(b, kWholeEntry);
              at < SectionOffset(b, kWholeEntry) + SectionBytes(b, kWholeEntry); at += 4) {
           Put32(b, at, static_cast<uint32_t>((Get32(b, at) + 1) % records));
         }
       }},
  };
  ZDIndexPolicy claims{false, false, 0};
  claims.checkClaims = true;
  for (const auto& [name, change] : cases) {
    std::vector<uint8_t> bytes = good;
    change(bytes);
    ASSERT_NE(bytes, good) << name;
    Reseal(bytes);
    TempFile index(bytes, "forged.idx");
    // Attached (its header is whole), refused where a lookup meets the lie.
    DatabasePtr fresh(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(ZDAttachIndexFile(fresh.get(), index.path().c_str()), ZDIndexStatus::Ok) << name;
    EXPECT_EQ(Differences(fresh.get()), 0) << name;
    EXPECT_GT(ZDIndexRowsRefused(fresh.get()), 0u) << name;
    DatabasePtr checked(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(ZDAttachIndexFileWith(checked.get(), index.path().c_str(), &claims),
              ZDIndexStatus::Misleading)
        << name;
    EXPECT_EQ(ZDGetIndexOrigin(checked.get()), ZDIndexOrigin::None) << name;
  }
  EXPECT_EQ(Differences(db.get()), 0);
}

// The index of another database, one polygon moved, under a header made
// this database's and resealed: every cell is the builder's for the
// entries the file holds, and only the entries themselves are not this
// database's. The pass through the database's entries finds them out before
// a row that relies on them answers.
TEST(ZoneDbIndexFile, AnotherDatabasesIndexUnderThisOnesHeaderIsRefusedWhereItDiffers) {
  TempFile database(SmallWorld());
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  const std::vector<uint8_t> good = IndexBytes(db.get());
  TempFile other(SmallWorld(0.25));
  DatabasePtr otherDb(ZDOpenDatabaseUnindexed(other.path().c_str()));
  ASSERT_NE(otherDb, nullptr);
  std::vector<uint8_t> bytes = IndexBytes(otherDb.get());
  constexpr size_t kLengthAt = 24;
  memcpy(&bytes[kLengthAt], &good[kLengthAt], 8 + 20);  // the length and the digest
  Reseal(bytes);
  TempFile index(bytes, "db.idx");
  {
    DatabasePtr believing(ZDOpenDatabaseUnindexed(database.path().c_str()));
    ASSERT_NE(believing, nullptr);
    ASSERT_EQ(ZDAttachIndexFileUnchecked(believing.get(), index.path().c_str()), ZDIndexStatus::Ok);
    int differences = 0;
    for (const auto& [lat, lon] : Points()) {
      ZDResult* answer = ZDLookup(believing.get(), lat, lon, nullptr);
      ZDResult* scan = ZDLookupByScan(believing.get(), lat, lon, nullptr);
      differences += Describe(answer, 0) != Describe(scan, 0);
      ZDFreeResults(answer);
      ZDFreeResults(scan);
    }
    EXPECT_GT(differences, 0) << "taken on trust, the file changes answers";
  }
  ASSERT_EQ(ZDAttachIndexFile(db.get(), index.path().c_str()), ZDIndexStatus::Ok);
  EXPECT_EQ(Differences(db.get()), 0);
  EXPECT_GT(ZDIndexRowsRefused(db.get()), 0u);
  ZDIndexPolicy claims{false, false, 0};
  claims.checkClaims = true;
  DatabasePtr checked(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(checked, nullptr);
  EXPECT_EQ(ZDAttachIndexFileWith(checked.get(), index.path().c_str(), &claims),
            ZDIndexStatus::Misleading);
}

// A bit of a cell's reference flipped at rest, the CRC left as it was: the
// open reads no section, so the file is attached; the first lookup in the
// cell's row checks the row and refuses it, and it and every later lookup
// there answer by the plain scan. The other rows stand.
TEST(ZoneDbIndexFile, ADamagedCellIsRefusedOnItsFirstUseAndTheOtherRowsStand) {
  TempFile database(SmallWorld());
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  std::vector<uint8_t> bytes = IndexBytes(db.get());
  // The first occupied cell's first block: its first target's entry number.
  uint64_t cell = 0;
  for (uint64_t w = 0;; ++w) {
    ASSERT_LT(w * 8, SectionBytes(bytes, kOccupied));
    uint64_t bits;
    memcpy(&bits, &bytes[SectionOffset(bytes, kOccupied) + 8 * w], 8);
    if (bits == 0) continue;
    cell = w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits));
    break;
  }
  bytes[SectionOffset(bytes, kFirstBlocks) + 96] ^= 1u << zd::kRefEntryShift;
  zd::IndexFileHeader h;
  memcpy(&h, bytes.data(), sizeof(h));
  const zd::GridGeometry grid{int64_t{1} << (h.precision - 1), int64_t{2} << (h.precision - 1),
                              h.shift, h.quantumShift, h.cellsPerAxis};
  const uint32_t damagedRow = static_cast<uint32_t>(cell / h.cellsPerAxis);
  const float scale = zd::Scale(h.precision);

  TempFile index(bytes, "db.idx");
  ASSERT_EQ(ZDAttachIndexFile(db.get(), index.path().c_str()), ZDIndexStatus::Ok);
  int inDamagedRow = 0, elsewhere = 0;
  for (const auto& [lat, lon] : Points()) {
    ZDLookupWork work{};
    float a = -1, b = -1;
    ZDResult* answer = ZDLookupCounted(db.get(), lat, lon, &a, true, &work);
    ZDResult* scan = ZDLookupByScan(db.get(), lat, lon, &b);
    EXPECT_EQ(Describe(answer, a), Describe(scan, b)) << lat << ", " << lon;
    ZDFreeResults(answer);
    ZDFreeResults(scan);
    if (zd::CellOf(&grid, zd::LatitudeToUnits(lat, scale)) == damagedRow) {
      ++inDamagedRow;
      EXPECT_TRUE(work.scanned) << lat << ", " << lon;
    } else {
      elsewhere += !work.scanned;
    }
  }
  EXPECT_GT(inDamagedRow, 0);
  EXPECT_GT(elsewhere, 0);
  EXPECT_EQ(ZDIndexRowsRefused(db.get()), 1u);
  EXPECT_GT(ZDIndexRowsChecked(db.get()), 1u);
}

// Sections must follow one another in their order. An empty one (a square
// has no chain records) is never read, so placed back over the entries it
// passes every other check, resealed; it must still be refused.
TEST(ZoneDbIndexFile, SectionsOutOfTheirOrderAreRefused) {
  zdtool::DatabaseHeader header;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  ASSERT_TRUE(writer.AddPolygon({"Test/Square"},
                                {{Units(0, 0), Units(2, 0), Units(2, 2), Units(0, 2)}}, &error))
      << error;
  std::vector<uint8_t> file;
  ASSERT_TRUE(writer.Build(&file, &error)) << error;
  TempFile database(file);
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  const std::vector<uint8_t> good = IndexBytes(db.get());
  ASSERT_EQ(SectionBytes(good, kChains), 0u);
  {
    TempFile index(good, "db.idx");
    ASSERT_EQ(ZDAttachIndexFile(db.get(), index.path().c_str()), ZDIndexStatus::Ok);
  }
  DatabasePtr fresh(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(fresh, nullptr);
  std::vector<uint8_t> bytes = good;
  const uint64_t moved = SectionOffset(bytes, kEntries);
  memcpy(&bytes[kSectionsAt + 16 * kChains], &moved, 8);
  Reseal(bytes);
  TempFile index(bytes, "db.idx");
  EXPECT_EQ(ZDAttachIndexFile(fresh.get(), index.path().c_str()), ZDIndexStatus::Damaged);
  EXPECT_EQ(ZDGetIndexOrigin(fresh.get()), ZDIndexOrigin::None);
}

TEST(ZoneDbIndexFile, WriterReplacesOnlyRegularFilesAndLeavesNothingBehind) {
  TempFile database(SmallWorld());
  DatabasePtr db(ZDOpenDatabaseUnindexed(database.path().c_str()));
  ASSERT_NE(db, nullptr);
  char dirTemplate[] = "/tmp/zonedb-index-write-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  auto entries = [&] {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  };

  // An old file of any content is replaced whole.
  const std::string path = dir + "/db.idx";
  { std::ofstream(path) << "old content"; }
  ASSERT_EQ(ZDWriteIndexFile(db.get(), path.c_str()), ZDIndexStatus::Ok);
  EXPECT_EQ(ReadFile(path), IndexBytes(db.get()));
  // Beside it, the lock file that every writer of the index holds.
  EXPECT_EQ(entries(), (std::vector<std::string>{"db.idx", "db.idx.lock"}));

  // A directory, or a link, in its place is left alone.
  const std::string asDir = dir + "/dir.idx";
  ASSERT_EQ(mkdir(asDir.c_str(), 0755), 0);
  EXPECT_EQ(ZDWriteIndexFile(db.get(), asDir.c_str()), ZDIndexStatus::WriteFailed);
  struct stat st;
  ASSERT_EQ(lstat(asDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  const std::string link = dir + "/link.idx";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(ZDWriteIndexFile(db.get(), link.c_str()), ZDIndexStatus::WriteFailed);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(entries(), (std::vector<std::string>{"db.idx", "db.idx.lock", "dir.idx", "link.idx"}));

  // A directory that does not exist: nothing is made.
  EXPECT_EQ(ZDWriteIndexFile(db.get(), (dir + "/absent/db.idx").c_str()),
            ZDIndexStatus::WriteFailed);

  // A database that suits no grid (entries out of order) gets no file.
  zdtest::FileParts parts;
  parts.metadata.Inline("Test/A");
  parts.data.Unsigned(4)
      .Signed(0)
      .Signed(0)
      .Signed(100)
      .Signed(0)
      .Signed(0)
      .Signed(100)
      .Signed(-100)
      .Signed(0);
  parts.index.Signed(500).Signed(0).Signed(600).Signed(100).Signed(0).Unsigned(0);
  parts.index.Signed(0).Signed(0).Signed(100).Signed(100).Signed(0).Unsigned(0);
  TempFile unsorted(zdtest::Compose(parts));
  DatabasePtr unsortedDb(ZDOpenDatabaseUnindexed(unsorted.path().c_str()));
  ASSERT_NE(unsortedDb, nullptr);
  EXPECT_EQ(ZDWriteIndexFile(unsortedDb.get(), (dir + "/unsorted.idx").c_str()),
            ZDIndexStatus::NotIndexable);
  EXPECT_EQ(entries(), (std::vector<std::string>{"db.idx", "db.idx.lock", "dir.idx", "link.idx"}));

  unlink(link.c_str());
  rmdir(asDir.c_str());
  unlink(path.c_str());
  unlink((path + ".lock").c_str());
  rmdir(dir.c_str());
}

}  // namespace
