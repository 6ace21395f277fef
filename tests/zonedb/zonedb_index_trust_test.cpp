// Index files made to lie about the cells a lookup reads, their CRC made
// anew: they pass every check that binds a file to its database, so the
// tools and the library map only files that no one else may have written,
// and a caller that proves the database (VERIFY_DIGEST) gets an index whose
// claims are checked against it. And a mapped index changed in place: the
// lookup reads nothing outside it and does no more than the plain scan
// could before it gives up on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zelkzone.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../tools/tool_run.h"
#include "test_support.h"
#include "timezone/crc32c.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"
#include "timezone/zonedb_index_build.h"
#include "timezone/zonedb_index_entries.h"
#include "timezone/zonedb_index_layout.h"
#include "timezone/zonedb_internal.h"
#include "zdtool/database_writer.h"

namespace {

using zdtest::DatabasePtr;
using zdtest::Describe;
using zdtest::IndexBytes;
using zdtest::ReadFile;

constexpr ZDIndexPolicy kManager = {true, true, 10000};

ZDIndexPolicy ToolRule(bool checkClaims = false) {
  ZDIndexPolicy policy{true, false, 0};
  policy.rootFilesToo = true;
  policy.checkClaims = checkClaims;
  return policy;
}

// Units of a degree at a precision.
double UnitsPerDegree(uint8_t precision, double range) {
  return std::ldexp(1.0, precision - 1) / range;
}

zdtool::UnitPoint Units(uint8_t precision, double lat, double lon) {
  return {static_cast<int32_t>(std::lround(lat * UnitsPerDegree(precision, 90))),
          static_cast<int32_t>(std::lround(lon * UnitsPerDegree(precision, 180)))};
}

zdtool::UnitRing Rect(uint8_t precision, double s, double w, double n, double e) {
  return zdtool::UnitRing{Units(precision, s, w), Units(precision, n, w), Units(precision, n, e),
                          Units(precision, s, e)};
}

// Precision 21 (references in single units: a rectangle's is answered from
// the reference) and 27 (in steps of 16 units: every reference names its
// entry, which the lookup reads).
constexpr uint8_t kPrecisions[] = {21, 27};

// The points each forgery aims at.
constexpr float kInsideSquare[2] = {11.0f, 12.0f};   // a cell that the square alone covers
constexpr float kStarCentre[2] = {20.0f, 20.0f};     // inside the star, in a cell it covers
constexpr float kStarTip[2] = {20.0f, 22.16f};       // in a spike, in a cell others may share
constexpr float kStarCorner[2] = {22.16f, 22.16f};   // in the star's box, outside the star
constexpr float kStarGap[2] = {21.704f, 20.864f};    // in a cell the star covers, outside it
constexpr float kStarSpike[2] = {18.766f, 21.699f};  // in the spike halfway along the first chain
constexpr float kCluster[2] = {14.81f, 14.82f};      // in a cell of ten boxes

// A square over whole cells, a star of 20 spikes whose sides bend at seven
// points each, 320 vertices (an outline long enough for chain records, over
// whole cells of its own and in cells of its own), ten small squares in one cell (more than its
// first block holds) and a far square that nothing looks up.
std::vector<uint8_t> Forgeable(uint8_t precision = 21) {
  zdtool::DatabaseHeader header;
  header.precision = precision;
  header.fieldNames = {"tzid"};
  zdtool::DatabaseWriter writer(header);
  std::string error;
  EXPECT_TRUE(writer.AddPolygon({"Test/Square"}, {Rect(precision, 10, 10, 12, 13)}, &error))
      << error;
  zdtool::UnitRing star;
  auto corner = [](int i) {
    const double t = -2 * M_PI * i / 40, r = i % 2 == 0 ? 2.4 : 1.32;
    return std::pair<double, double>{kStarCentre[0] + r * std::sin(t),
                                     kStarCentre[1] + r * std::cos(t)};
  };
  for (int i = 0; i < 40; ++i) {
    const auto [lat, lon] = corner(i);
    const auto [nextLat, nextLon] = corner(i + 1);
    star.push_back(Units(precision, lat, lon));
    // Seven points along the side, a little off it.
    for (int j = 1; j < 8; ++j) {
      const double f = j / 8.0, bend = j % 2 == 0 ? 0.002 : -0.002;
      star.push_back(
          Units(precision, lat + f * (nextLat - lat) + bend, lon + f * (nextLon - lon) - bend));
    }
  }
  EXPECT_TRUE(writer.AddPolygon({"Test/Star"}, {star}, &error)) << error;
  for (int i = 0; i < 10; ++i) {
    const double s = kCluster[0] - 0.01 + 0.03 * (i / 5), w = kCluster[1] - 0.02 + 0.06 * (i % 5);
    EXPECT_TRUE(
        writer.AddPolygon({"Test/Cluster"}, {Rect(precision, s, w, s + 0.02, w + 0.04)}, &error))
        << error;
  }
  EXPECT_TRUE(writer.AddPolygon({"Test/Far"}, {Rect(precision, -30, -30, -29, -29)}, &error))
      << error;
  std::vector<uint8_t> file;
  EXPECT_TRUE(writer.Build(&file, &error)) << error;
  return file;
}

// The index file's sections, read and changed in place in its bytes, and
// the database's entries in the index's order, as the builder read them.
class IndexImage {
 public:
  IndexImage(std::vector<uint8_t> bytes, const ZDDatabase* db) : bytes_(std::move(bytes)) {
    memcpy(&header_, bytes_.data(), sizeof(header_));
    for (uint32_t bits = zd::kGridCellBits; bits >= zd::kMinGridCellBits; --bits) {
      grid_ = zd::GeometryFor(header_.precision, bits);
      if (grid_.shift == header_.shift && grid_.cellsPerAxis == header_.cellsPerAxis) break;
    }
    zd::EntryReader reader = zd::StartEntries(db);
    for (;;) {
      zd::ZDIndexEntry e;
      uint32_t polygon, count;
      const zd::EntryRead read = zd::ReadEntry(&reader, &e, &polygon, &count);
      if (read == zd::EntryRead::End || read == zd::EntryRead::Bad) break;
      if (read == zd::EntryRead::Kept) entries_.push_back(e);
    }
  }
  const zd::ZDIndexEntry& Entry(uint32_t entry) const { return entries_.at(entry); }
  zd::PackedFields Fields() const {
    return zd::PackedFields{header_.polyBits, header_.zoneBits, header_.chainBits};
  }
  // The number of the entry's zone record in the zone table.
  uint32_t ZoneOf(uint32_t entry) {
    const uint32_t zoneRun =
        zd::PackedZoneRun(Fields(), Section<zd::ZDPackedEntry>(zd::kEntries)[entry]);
    const zd::ZDZoneText* zones = Section<zd::ZDZoneText>(zd::kZones);
    uint32_t zone = 0;
    while (zone < header_.zoneCount && zones[zone].zoneRun != zoneRun) ++zone;
    EXPECT_LT(zone, header_.zoneCount);
    return zone;
  }
  uint32_t ChainsOf(uint32_t entry) {
    return zd::PackedChains(Fields(), Section<zd::ZDPackedEntry>(zd::kEntries)[entry]);
  }
  // The whole record of an entry, or null.
  zd::ZDWholeRecord* WholeRecordOf(uint32_t entry, uint32_t* number = nullptr) {
    zd::ZDWholeRecord* records = Section<zd::ZDWholeRecord>(zd::kWholeRecords);
    for (uint32_t r = 0; r < header_.wholeRecordCount; ++r) {
      if (records[r].entry != entry) continue;
      if (number != nullptr) *number = r;
      return &records[r];
    }
    return nullptr;
  }
  template <typename T>
  T* Section(zd::Section s) {
    return reinterpret_cast<T*>(bytes_.data() + header_.sections[s].offset);
  }
  uint32_t Count(zd::Section s, size_t record) const {
    return static_cast<uint32_t>(header_.sections[s].bytes / record);
  }
  int32_t LatUnits(float lat) const {
    return static_cast<int32_t>(std::floor(lat * UnitsPerDegree(header_.precision, 90)));
  }
  int32_t LonUnits(float lon) const {
    return static_cast<int32_t>(std::floor(lon * UnitsPerDegree(header_.precision, 180)));
  }
  // The cell of a point, by its number.
  uint64_t CellOf(float lat, float lon) const {
    const int32_t latUnits = LatUnits(lat), lonUnits = LonUnits(lon);
    return uint64_t{zd::CellOf(&grid_, latUnits)} * grid_.cellsPerAxis +
           zd::CellOf(&grid_, lonUnits);
  }
  // The number of the cell's record in a bit map of cells (see BitRank);
  // false when its bit is not set.
  bool Rank(zd::Section bits, zd::Section before, uint64_t cell, uint32_t* rank) {
    const uint64_t* map = Section<uint64_t>(bits);
    if ((map[cell / 64] & (uint64_t{1} << (cell % 64))) == 0) return false;
    *rank = zd::BitRank(map, Section<uint32_t>(before), cell);
    return true;
  }
  // The entry whose box holds the point.
  uint32_t EntryAt(float lat, float lon) {
    const int32_t latUnits = LatUnits(lat), lonUnits = LonUnits(lon);
    const std::vector<zd::ZDIndexEntry>& entries = entries_;
    for (uint32_t i = 0; i < header_.entryCount && i < entries.size(); ++i) {
      if (entries[i].minLat <= latUnits && latUnits <= entries[i].maxLat &&
          entries[i].minLon <= lonUnits && lonUnits <= entries[i].maxLon) {
        return i;
      }
    }
    ADD_FAILURE() << "no entry at " << lat << ", " << lon;
    return 0;
  }
  zd::IndexFileHeader& header() { return header_; }
  const zd::GridGeometry& grid() const { return grid_; }
  // The header as changed, and a new CRC: the file passes every check that
  // binds it to its database.
  std::vector<uint8_t> Sealed() {
    memcpy(bytes_.data(), &header_, sizeof(header_));
    const uint32_t crc = ZDCrc32cPortable(0, bytes_.data(), bytes_.size() - zd::kCrcSize);
    memcpy(&bytes_[bytes_.size() - zd::kCrcSize], &crc, zd::kCrcSize);
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  zd::IndexFileHeader header_;
  zd::GridGeometry grid_{};
  std::vector<zd::ZDIndexEntry> entries_;
};

struct Forgery {
  const char* name;
  std::function<void(IndexImage&)> change;
  const float* point;
  // Whether the checks of the cells find the lie (a cell, a box, a shape),
  // on the first lookup in its row or at an open that checks every claim;
  // chain records are found out on their polygon's first lookup instead.
  bool refusedAtOpen;
};

// The forgeries of a file that answer a looked-up point otherwise than the
// database: each one change, the CRC made anew.
const std::vector<Forgery>& Forgeries() {
  static const std::vector<Forgery> forgeries = {
      {"a whole cell's entry changed",
       [](IndexImage& image) {
         // The record of the star's whole cells in place of the square's.
         uint32_t rank = 0, star = 0;
         ASSERT_TRUE(image.Rank(zd::kWholeCells, zd::kWholeCellsBefore,
                                image.CellOf(kInsideSquare[0], kInsideSquare[1]), &rank));
         ASSERT_NE(image.WholeRecordOf(image.EntryAt(kStarCentre[0], kStarCentre[1]), &star),
                   nullptr);
         image.Section<uint32_t>(zd::kWholeEntry)[rank] = star;
       },
       kInsideSquare, true},
      {"an outline marked as a rectangle",
       [](IndexImage& image) {
         // Its whole cells' record, and its references, each as the
         // builder would write them for a rectangle.
         const uint32_t star = image.EntryAt(kStarCentre[0], kStarCentre[1]);
         zd::ZDWholeRecord* whole = image.WholeRecordOf(star);
         ASSERT_NE(whole, nullptr);
         ASSERT_EQ(whole->shape, zd::kShapeOutline);
         whole->shape = zd::kShapeClockwiseRectangle;
         zd::ZDRefBlock* blocks = image.Section<zd::ZDRefBlock>(zd::kFirstBlocks);
         for (uint32_t b = 0; b < image.header().occupiedCells; ++b) {
           for (uint32_t k = 0; k < zd::kBlockRefs; ++k) {
             if (blocks[b].target[k] >> zd::kRefEntryShift != star ||
                 blocks[b].minLat[k] > blocks[b].maxLat[k])
               continue;
             blocks[b].target[k] |= zd::kShapeClockwiseRectangle;
             blocks[b].zone[k] = image.ZoneOf(star);
           }
         }
         image.header().rectangleCount++;  // the count that the builder keeps
       },
       kStarGap, true},
      {"a reference's box emptied",
       [](IndexImage& image) {
         uint32_t rank = 0;
         ASSERT_TRUE(image.Rank(zd::kOccupied, zd::kOccupiedBefore,
                                image.CellOf(kStarTip[0], kStarTip[1]), &rank));
         zd::ZDRefBlock& block = image.Section<zd::ZDRefBlock>(zd::kFirstBlocks)[rank];
         const uint32_t star = image.EntryAt(kStarCentre[0], kStarCentre[1]);
         int emptied = 0;
         for (uint32_t k = 0; k < zd::kBlockRefs; ++k) {
           if (block.target[k] >> zd::kRefEntryShift != star || block.minLat[k] > block.maxLat[k])
             continue;
           block.minLat[k] = zd::kRelativeMax;
           block.maxLat[k] = zd::kRelativeMin;
           ++emptied;
         }
         ASSERT_EQ(emptied, 1);
       },
       kStarTip, true},
      {"a reference dropped from its cell",
       [](IndexImage& image) {
         uint32_t rank = 0;
         ASSERT_TRUE(image.Rank(zd::kOccupied, zd::kOccupiedBefore,
                                image.CellOf(kStarTip[0], kStarTip[1]), &rank));
         zd::ZDRefBlock& block = image.Section<zd::ZDRefBlock>(zd::kFirstBlocks)[rank];
         // The cell's last reference, the star's: its slot made unused.
         uint32_t last = 0;
         while (last + 1 < zd::kBlockRefs && block.minLat[last + 1] <= block.maxLat[last + 1])
           ++last;
         ASSERT_EQ(block.target[last] >> zd::kRefEntryShift,
                   image.EntryAt(kStarCentre[0], kStarCentre[1]));
         block.minLat[last] = block.minLon[last] = zd::kRelativeMax;
         block.maxLat[last] = block.maxLon[last] = zd::kRelativeMin;
         block.zone[last] = block.target[last] = 0;
         image.header().referenceCount--;
       },
       kStarTip, true},
      {"a reference moved to an entry far from its cell",
       [](IndexImage& image) {
         const uint64_t cell = image.CellOf(kStarTip[0], kStarTip[1]);
         uint32_t rank = 0;
         ASSERT_TRUE(image.Rank(zd::kOccupied, zd::kOccupiedBefore, cell, &rank));
         zd::ZDRefBlock& block = image.Section<zd::ZDRefBlock>(zd::kFirstBlocks)[rank];
         const uint32_t star = image.EntryAt(kStarCentre[0], kStarCentre[1]);
         const uint32_t far = image.EntryAt(-29.5f, -29.5f);
         // The star's reference made the builder's reference from this cell
         // to the far square's entry, in the same place of the cell's list:
         // the cell lists as many entries, in ascending order, as before.
         uint32_t k = 0;
         while (k < zd::kBlockRefs && block.target[k] >> zd::kRefEntryShift != star) ++k;
         ASSERT_LT(k, zd::kBlockRefs);
         ASSERT_TRUE(k == 0 || block.target[k - 1] >> zd::kRefEntryShift < far);
         const uint32_t cellsPerAxis = image.grid().cellsPerAxis;
         zd::BuildersReference(image.grid(), image.Entry(far), far, UINT32_MAX,
                               static_cast<uint32_t>(cell / cellsPerAxis),
                               static_cast<uint32_t>(cell % cellsPerAxis), &block, k);
       },
       kStarTip, true},
      {"a chain record changed",
       [](IndexImage& image) {
         const uint32_t chains = image.ChainsOf(image.EntryAt(kStarCentre[0], kStarCentre[1]));
         ASSERT_NE(chains, zd::kNoChains);
         // The first chain's box shrunk to its first vertex: the walk steps
         // over the chain, and so over the spike halfway along it.
         zd::Chain& first = image.Section<zd::Chain>(zd::kChains)[chains];
         first.south = first.west = first.north = first.east = 0;
       },
       kStarSpike, false},
  };
  return forgeries;
}

std::string ScanAnswer(const ZDDatabase* db, const float* point) {
  ZDResult* results = ZDLookupByScan(db, point[0], point[1], nullptr);
  const std::string answer = Describe(results, 0);
  ZDFreeResults(results);
  return answer;
}

std::string IndexAnswer(const ZDDatabase* db, const float* point) {
  ZDResult* results = ZDLookup(db, point[0], point[1], nullptr);
  const std::string answer = Describe(results, 0);
  ZDFreeResults(results);
  return answer;
}

// Points all over the fixture whose answers, safezones included, differ
// from the plain scan's.
int Differences(const ZDDatabase* db) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> lat(8.0f, 23.0f), lon(8.0f, 23.0f);
  int differences = 0;
  for (int i = 0; i < 4000; ++i) {
    const float la = i == 0 ? kStarCentre[0] : lat(rng), lo = i == 0 ? kStarCentre[1] : lon(rng);
    float a = -1, b = -1;
    ZDResult* index = ZDLookup(db, la, lo, &a);
    ZDResult* scan = ZDLookupByScan(db, la, lo, &b);
    if (Describe(index, a) != Describe(scan, b) && ++differences <= 3) {
      ADD_FAILURE() << "at " << la << ", " << lo << ": " << Describe(index, a) << " vs "
                    << Describe(scan, b);
    }
    ZDFreeResults(index);
    ZDFreeResults(scan);
  }
  return differences;
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/zonedb-trust-XXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
  }
  ~TempDir() {
    if (!path_.empty()) system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode = 0644) {
  unlink(path.c_str());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  chmod(path.c_str(), mode);
}

// A database and one forged index file beside it.
struct ForgedFiles {
  TempDir dir;
  std::string database = dir.File("db.bin");
  std::string index = database + ".idx";
  DatabasePtr db;  // the database, without an index
  std::vector<uint8_t> good;
  std::vector<uint8_t> forged;

  explicit ForgedFiles(const Forgery& forgery, uint8_t precision = 21) {
    WriteFile(database, Forgeable(precision));
    db.reset(ZDOpenDatabaseUnindexed(database.c_str()));
    if (db == nullptr) {
      ADD_FAILURE() << "cannot open the fixture";
      return;
    }
    good = IndexBytes(db.get());
    IndexImage image(good, db.get());
    forgery.change(image);
    forged = image.Sealed();
    WriteFile(index, forged);
  }
};

std::vector<std::string> LibraryZones(zelkzone_db* db, const float* point) {
  std::vector<std::string> zones;
  zelkzone_answer* answer = zelkzone_lookup(db, point[0], point[1], nullptr);
  for (size_t i = 0; i < zelkzone_answer_count(answer); ++i) {
    const char* zone = zelkzone_answer_zone(answer, i);
    zones.push_back(zone != nullptr ? zone : "(null)");
  }
  zelkzone_answer_free(answer);
  return zones;
}

std::vector<std::string> ScanZones(const ZDDatabase* db, const float* point) {
  std::vector<std::string> zones;
  ZDResult* results = ZDLookupByScan(db, point[0], point[1], nullptr);
  for (const ZDResult* r = results; r->code != ZDLookupResult::End; ++r) {
    zones.push_back(r->values && r->values[0] ? r->values[0] : "(null)");
  }
  ZDFreeResults(results);
  return zones;
}

// ---------------------------------------------------------------------------
// The forgeries, each of which passes every check that binds a file to its
// database and would change the answer at the point it aims at, were its
// claims taken on trust. Attached, each is found out before the lookup that
// meets it answers: the lookups in a cell's row answer by the plain scan
// once its checks fail, and a polygon whose chain records are not its own
// is walked without them.

TEST(ZoneDbIndexClaims, EachForgeryWouldChangeAnAnswerAndIsFoundOutOnFirstUse) {
  for (const uint8_t precision : kPrecisions)
    for (const Forgery& forgery : Forgeries()) {
      SCOPED_TRACE(std::string(forgery.name) + " at precision " + std::to_string(precision));
      ForgedFiles files(forgery, precision);
      ASSERT_NE(files.db, nullptr);
      ASSERT_NE(files.forged, files.good);
      ASSERT_EQ(ZDAttachIndexFileUnchecked(files.db.get(), files.index.c_str()), ZDIndexStatus::Ok);
      EXPECT_NE(IndexAnswer(files.db.get(), forgery.point),
                ScanAnswer(files.db.get(), forgery.point));

      DatabasePtr db(ZDOpenDatabaseUnindexed(files.database.c_str()));
      ASSERT_NE(db, nullptr);
      ASSERT_EQ(ZDAttachIndexFile(db.get(), files.index.c_str()), ZDIndexStatus::Ok);
      EXPECT_EQ(ZDIndexRowsChecked(db.get()), 0u) << "nothing checked before a lookup";
      ZDLookupWork work{};
      ZDResult* first =
          ZDLookupCounted(db.get(), forgery.point[0], forgery.point[1], nullptr, true, &work);
      EXPECT_EQ(Describe(first, 0), ScanAnswer(db.get(), forgery.point));
      ZDFreeResults(first);
      EXPECT_EQ(ZDIndexRowsChecked(db.get()), 1u);
      EXPECT_EQ(ZDIndexRowsRefused(db.get()), forgery.refusedAtOpen ? 1u : 0u);
      EXPECT_EQ(work.scanned, forgery.refusedAtOpen);
      EXPECT_EQ(Differences(db.get()), 0);
    }
}

// A grid of relative steps wider than a unit keeps the entries' exact boxes,
// which decide what the relative boxes let through: one cut short on the
// east drops the star from a point of its spike, and is found out on the
// first lookup in the row. A grid of single steps keeps none.
TEST(ZoneDbIndexClaims, AnExactBoxCutShortIsFoundOutOnFirstUse) {
  const Forgery cut = {"the star's exact box cut short",
                       [](IndexImage& image) {
                         ASSERT_EQ(image.Count(zd::kBoxes, sizeof(zd::ZDEntryBox)),
                                   image.header().entryCount);
                         zd::ZDEntryBox& box = image.Section<zd::ZDEntryBox>(
                             zd::kBoxes)[image.EntryAt(kStarCentre[0], kStarCentre[1])];
                         box.maxLon = image.LonUnits(21.5f);
                       },
                       kStarTip, true};
  ForgedFiles files(cut, 27);
  ASSERT_NE(files.db, nullptr);
  ASSERT_EQ(ZDAttachIndexFileUnchecked(files.db.get(), files.index.c_str()), ZDIndexStatus::Ok);
  EXPECT_NE(IndexAnswer(files.db.get(), kStarTip), ScanAnswer(files.db.get(), kStarTip));
  DatabasePtr db(ZDOpenDatabaseUnindexed(files.database.c_str()));
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(ZDAttachIndexFile(db.get(), files.index.c_str()), ZDIndexStatus::Ok);
  EXPECT_EQ(IndexAnswer(db.get(), kStarTip), ScanAnswer(db.get(), kStarTip));
  EXPECT_EQ(ZDIndexRowsRefused(db.get()), 1u);
  EXPECT_EQ(Differences(db.get()), 0);

  ForgedFiles fine(Forgery{"none", [](IndexImage&) {}, kStarTip, false}, 21);
  ASSERT_NE(fine.db, nullptr);
  EXPECT_EQ(IndexImage(fine.good, fine.db.get()).Count(zd::kBoxes, sizeof(zd::ZDEntryBox)), 0u);
}

// Checked against the database, each one is refused at open, or (a chain
// record) its polygon is walked without the records once they are found
// not to be its own; the answers are the plain scan's everywhere. The file
// as the builder wrote it passes.
TEST(ZoneDbIndexClaims, ForgeriesCheckedAgainstTheDatabaseAnswerAsThePlainScan) {
  const ZDIndexPolicy claims = ToolRule(true);
  for (const uint8_t precision : kPrecisions)
    for (const Forgery& forgery : Forgeries()) {
      SCOPED_TRACE(std::string(forgery.name) + " at precision " + std::to_string(precision));
      ForgedFiles files(forgery, precision);
      ASSERT_NE(files.db, nullptr);
      EXPECT_EQ(ZDAttachIndexFileWith(files.db.get(), files.index.c_str(), &claims),
                forgery.refusedAtOpen ? ZDIndexStatus::Misleading : ZDIndexStatus::Ok);
      EXPECT_EQ(ZDGetIndexOrigin(files.db.get()),
                forgery.refusedAtOpen ? ZDIndexOrigin::None : ZDIndexOrigin::File);
      EXPECT_EQ(IndexAnswer(files.db.get(), forgery.point),
                ScanAnswer(files.db.get(), forgery.point));
      EXPECT_EQ(Differences(files.db.get()), 0);

      WriteFile(files.index, files.good);
      DatabasePtr fresh(ZDOpenDatabaseUnindexed(files.database.c_str()));
      ASSERT_NE(fresh, nullptr);
      EXPECT_EQ(ZDAttachIndexFileWith(fresh.get(), files.index.c_str(), &claims),
                ZDIndexStatus::Ok);
      EXPECT_EQ(Differences(fresh.get()), 0);
    }
}

// The same files through the library. A caller that proves the database
// gets the plain scan's answers whatever the file says; one that does not
// maps a file of its own user's that no one else may write as it is.
TEST(ZoneDbIndexClaims, TheLibraryWithTheDigestProvenChecksTheIndexToo) {
  for (const Forgery& forgery : Forgeries()) {
    SCOPED_TRACE(forgery.name);
    ForgedFiles files(forgery);
    ASSERT_NE(files.db, nullptr);
    const std::vector<std::string> truth = ScanZones(files.db.get(), forgery.point);
    // Trusted for its owner, the file is mapped, and its lies are found out
    // where a lookup meets them...
    zelkzone_db* trusting = zelkzone_open(files.database.c_str());
    ASSERT_NE(trusting, nullptr);
    EXPECT_EQ(zelkzone_index_origin(trusting), ZELKZONE_INDEX_FILE);
    // ... and the index it shares is checked whole for an open that proves
    // the database, which gets one of its own when it fails.
    int error = -1;
    FILE* notes = tmpfile();
    ASSERT_NE(notes, nullptr);
    zelkzone_set_diagnostic_stream(notes);
    zelkzone_db* proven = zelkzone_open_with(
        files.database.c_str(), ZELKZONE_OPEN_VERIFY_DIGEST | ZELKZONE_OPEN_NO_INDEX_FILE, &error);
    zelkzone_set_diagnostic_stream(nullptr);
    ASSERT_NE(proven, nullptr) << zelkzone_error_text(error);
    EXPECT_EQ(LibraryZones(proven, forgery.point), truth);
    EXPECT_EQ(LibraryZones(trusting, forgery.point), truth);
    zelkzone_close(proven);
    zelkzone_close(trusting);
    rewind(notes);
    char line[4096] = "";
    EXPECT_NE(fgets(line, sizeof line, notes), nullptr);
    fclose(notes);
    EXPECT_EQ(strstr(line,
                     "index built in memory: the index another open of the file holds "
                     "not used: says what its database does not") != nullptr,
              forgery.refusedAtOpen)
        << line;

    // A file found out is not mapped again by the process: the opens that
    // come build the index, with the digest proven or not.
    const int origin = forgery.refusedAtOpen ? ZELKZONE_INDEX_MEMORY : ZELKZONE_INDEX_FILE;
    proven = zelkzone_open_with(files.database.c_str(), ZELKZONE_OPEN_VERIFY_DIGEST, &error);
    ASSERT_NE(proven, nullptr) << zelkzone_error_text(error);
    EXPECT_EQ(zelkzone_index_origin(proven), origin);
    EXPECT_EQ(LibraryZones(proven, forgery.point), truth);
    zelkzone_close(proven);
    trusting = zelkzone_open(files.database.c_str());
    ASSERT_NE(trusting, nullptr);
    EXPECT_EQ(zelkzone_index_origin(trusting), origin);
    EXPECT_EQ(LibraryZones(trusting, forgery.point), truth);
    zelkzone_close(trusting);
  }
}

// The file an open would map, group-writable or another user's, is passed
// over: the open builds the index and says why.
TEST(ZoneDbIndexClaims, TheLibraryPassesOverFilesOthersMayWrite) {
  ForgedFiles files(Forgeries()[0]);
  ASSERT_NE(files.db, nullptr);
  const std::vector<std::string> truth = ScanZones(files.db.get(), kInsideSquare);
  struct Case {
    const char* name;
    mode_t mode;
    bool otherUser;
    const char* reason;
  };
  const Case cases[] = {
      {"group-writable", 0664, false, "not trusted: writable by its group"},
      {"writable by all", 0646, false, "not trusted: writable by others"},
      {"another user's", 0644, true, "not trusted: owned by a user other than this one and root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(files.index.c_str(), c.mode), 0);
    if (c.otherUser && chown(files.index.c_str(), 65534, 65534) != 0) {
      EXPECT_EQ(errno, EPERM);  // not root: no file of another user can be made
      continue;
    }
    FILE* notes = tmpfile();
    ASSERT_NE(notes, nullptr);
    zelkzone_set_diagnostic_stream(notes);
    zelkzone_db* db = zelkzone_open(files.database.c_str());
    zelkzone_set_diagnostic_stream(nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(zelkzone_index_origin(db), ZELKZONE_INDEX_MEMORY);
    EXPECT_EQ(LibraryZones(db, kInsideSquare), truth);
    zelkzone_close(db);
    rewind(notes);
    char line[4096] = "";
    EXPECT_NE(fgets(line, sizeof line, notes), nullptr);
    fclose(notes);
    EXPECT_NE(strstr(line, (files.index + " not used: " + c.reason + "\n").c_str()), nullptr)
        << line;
  }
}

// zdtool lookup the same: a DB.idx that someone else may have written is
// not used, named with --index it is an error.
TEST(ZoneDbIndexClaims, ZdtoolLookupPassesOverFilesOthersMayWrite) {
  for (const Forgery& forgery : Forgeries()) {
    SCOPED_TRACE(forgery.name);
    ForgedFiles files(forgery);
    ASSERT_NE(files.db, nullptr);
    const std::string lat = std::to_string(forgery.point[0]);
    const std::string lon = std::to_string(forgery.point[1]);
    const std::vector<std::string> truth = ScanZones(files.db.get(), forgery.point);
    const std::string truthLine = truth.empty() ? "fallback" : truth[0] + "\t";
    for (const bool otherUser : {false, true}) {
      SCOPED_TRACE(otherUser ? "another user's" : "group-writable");
      if (otherUser) {
        ASSERT_EQ(chmod(files.index.c_str(), 0644), 0);
        if (chown(files.index.c_str(), 65534, 65534) != 0) continue;  // not root
      } else {
        ASSERT_EQ(chmod(files.index.c_str(), 0664), 0);
      }
      const tooltest::Run run =
          tooltest::RunTool({ZDTOOL_PATH, "lookup", files.database, lat, lon});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find(truthLine), std::string::npos) << run.out;
      if (truth.empty()) {
        EXPECT_EQ(run.out.find("Test/"), std::string::npos) << run.out;
      }
      EXPECT_NE(run.err.find("zdtool: not using the index file " + files.index + ": not trusted: "),
                std::string::npos)
          << run.err;
      const tooltest::Run named = tooltest::RunTool(
          {ZDTOOL_PATH, "lookup", "--index", files.index, files.database, lat, lon});
      EXPECT_EQ(named.status, 1);
      EXPECT_EQ(named.out, "");
      EXPECT_NE(named.err.find("cannot use the index file " + files.index + ": not trusted: "),
                std::string::npos)
          << named.err;
    }
  }
}

// The manager's rule is its own and unchanged: its own user's files only,
// root's not. The tools' and the library's rule trusts root's files too.
// Shown from a process of another user, made from a test run as root.
TEST(ZoneDbIndexClaims, RootsFilesAreTrustedByTheToolsRuleButNotByTheManagers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to look from another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string database = dir.File("db.bin"), index = dir.File("db.idx");
  WriteFile(database, Forgeable());
  {
    DatabasePtr db(ZDOpenDatabaseUnindexed(database.c_str()));
    ASSERT_NE(db, nullptr);
    WriteFile(index, IndexBytes(db.get()));
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bits of the exit status: 1 the manager's rule took root's file, 2 the
    // tools' refused it, 4 the tools' took a file of this user's that its
    // group may write, 8 a setup step failed.
    if (setegid(65534) != 0 || seteuid(65534) != 0) _exit(8);
    int status = 0;
    ZDDatabase* db = ZDOpenDatabaseUnindexed(database.c_str());
    if (db == nullptr) _exit(8);
    if (ZDMapIndexFile(db, index.c_str(), &kManager) != ZDIndexStatus::Untrusted) status |= 1;
    ZDCloseDatabase(db);
    const ZDIndexPolicy tools = ToolRule();
    db = ZDOpenDatabaseUnindexed(database.c_str());
    if (db == nullptr) _exit(8);
    if (ZDAttachIndexFileWith(db, index.c_str(), &tools) != ZDIndexStatus::Ok) status |= 2;
    ZDCloseDatabase(db);
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// A mapped index changed in place after its checks.

// Rewrites `bytes` in place at `offset` of the file at `path` (same size).
void RewriteInPlace(const std::string& path, size_t offset, const void* bytes, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes, size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
  close(fd);
}

TEST(ZoneDbIndexWork, AMappedIndexChangedInPlaceNeitherReadsOutsideItNorOutworksThePlainScan) {
  TempDir dir;
  const std::string database = dir.File("db.bin"), index = dir.File("db.idx");
  WriteFile(database, Forgeable());
  DatabasePtr probe(ZDOpenDatabaseUnindexed(database.c_str()));
  ASSERT_NE(probe, nullptr);
  const std::vector<uint8_t> good = IndexBytes(probe.get());
  const int64_t dataBytes = ZDGetLength(probe.get()) - static_cast<int64_t>(probe->dataOffset);
  IndexImage image(good, probe.get());
  ASSERT_GT(image.Count(zd::kMoreBlocks, sizeof(zd::ZDRefBlock)), 0u) << "a cell of more blocks";
  const uint32_t entries = image.Count(zd::kEntries, sizeof(zd::ZDPackedEntry));
  const uint32_t star = image.EntryAt(kStarCentre[0], kStarCentre[1]);
  uint32_t rank = 0;
  ASSERT_TRUE(image.Rank(zd::kOccupied, zd::kOccupiedBefore, image.CellOf(kStarTip[0], kStarTip[1]),
                         &rank));
  zd::IndexFileHeader header;
  memcpy(&header, good.data(), sizeof(header));

  struct Rewrite {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  // Every slot of the star's cell's first block a reference to the star.
  zd::ZDRefBlock repeated = image.Section<zd::ZDRefBlock>(zd::kFirstBlocks)[rank];
  for (uint32_t k = 0; k < zd::kBlockRefs; ++k) {
    repeated.minLat[k] = repeated.minLon[k] = zd::kRelativeMin;
    repeated.maxLat[k] = repeated.maxLon[k] = zd::kRelativeMax;
    repeated.zone[k] = 0;
    repeated.target[k] = star << zd::kRefEntryShift;
  }
  const uint32_t farRank = 0x7FFFFFFF;
  std::vector<Rewrite> rewrites = {
      {"the star tested eight times over",
       header.sections[zd::kFirstBlocks].offset + uint64_t{rank} * sizeof(zd::ZDRefBlock),
       std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&repeated),
                            reinterpret_cast<const uint8_t*>(&repeated + 1))},
  };
  // Running counts that send every cell's rank far past its section.
  for (const zd::Section s : {zd::kOccupiedBefore, zd::kWholeCellsBefore, zd::kMoreCellsBefore}) {
    std::vector<uint8_t> counts(header.sections[s].bytes);
    for (size_t at = 0; at + 4 <= counts.size(); at += 4) memcpy(&counts[at], &farRank, 4);
    rewrites.push_back({"running counts far past the blocks", header.sections[s].offset, counts});
  }

  for (const Rewrite& rewrite : rewrites) {
    SCOPED_TRACE(rewrite.name);
    WriteFile(index, good);
    DatabasePtr db(ZDOpenDatabaseUnindexed(database.c_str()));
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(ZDAttachIndexFile(db.get(), index.c_str()), ZDIndexStatus::Ok);
    RewriteInPlace(index, rewrite.offset, rewrite.bytes.data(), rewrite.bytes.size());
    for (const float* point : {kStarTip, kStarCentre, kStarCorner, kInsideSquare, kCluster}) {
      float a = -1, b = -1;
      ZDLookupWork work{}, scan{};
      ZDResult* through = ZDLookupCounted(db.get(), point[0], point[1], &a, true, &work);
      ZDResult* plain = ZDLookupCounted(db.get(), point[0], point[1], &b, false, &scan);
      // No more polygons than the database has entries, no more vertices
      // than its polygon data holds, and then the plain scan's answer.
      EXPECT_LE(work.polygons, entries + scan.polygons);
      EXPECT_LE(work.vertices, static_cast<uint64_t>(dataBytes / 2) + scan.vertices);
      if (work.scanned) {
        EXPECT_EQ(Describe(through, a), Describe(plain, b));
      }
      ZDFreeResults(through);
      ZDFreeResults(plain);
    }
  }
}

}  // namespace
