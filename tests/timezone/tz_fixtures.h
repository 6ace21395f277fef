// Small zone databases written with the database writer, and a temporary
// device root that stands in for the device's file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::test {

// A zone as a box in degrees (south, west, north, east).
struct ZoneBox {
  std::string zone;
  double south, west, north, east;
};

// The database file (digest included) of the given boxes at precision 21,
// with the zone id as the single field "tzid".
std::vector<uint8_t> zoneDatabase(const std::vector<ZoneBox>& zones);

// One-zone databases the manager tests install: a box around Paris named
// "Europe/Paris", "Backup/Zone" or "Update/Zone", after the role its file
// plays (installed, backup, downloaded update).
const std::vector<uint8_t>& parisDb();
const std::vector<uint8_t>& backupDb();
const std::vector<uint8_t>& updateDb();

// zoneDatabase(zones) with `padding` zero bytes more at the end of its
// polygon region, which nothing refers to: a valid database of any size.
std::vector<uint8_t> paddedZoneDatabase(const std::vector<ZoneBox>& zones, size_t padding);

// The index file a database's bytes call for, made by the zone module.
std::vector<uint8_t> indexOf(const std::vector<uint8_t>& database);

// `content` followed by its SHA-1 digest: a file that passes the digest check
// whatever it holds.
std::vector<uint8_t> withDigest(std::vector<uint8_t> content);

// The names in a directory, sorted.
std::vector<std::string> namesIn(const std::string& directory);
// The same without the databases' index files (names ending in ".idx") and
// their lock files (".idx.lock"), which the manager writes beside the
// installed database.
std::vector<std::string> namesWithoutIndexFilesIn(const std::string& directory);

std::vector<uint8_t> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A fresh directory tree with the three database folders; ZELK_DEVICE_ROOT
// points at it while the object lives.
class DeviceRoot {
 public:
  DeviceRoot();
  ~DeviceRoot();
  std::string installed() const { return root_ + "/data/offlinetz/lastcombinedTimezone.bin"; }
  std::string backup() const {
    return root_ + "/system/usr/offlinetz/lastcombinedTimezonebackup.bin";
  }
  std::string download() const { return root_ + "/data/qelcore/lastcombinedTimezone.xml"; }
  std::string installedDir() const { return root_ + "/data/offlinetz"; }

 private:
  std::string root_;
};

}  // namespace zelk::test
