// The time-zone database manager: chooses the installed database or the
// backup, proves database files whole by their trailing SHA-1 digest, installs
// downloaded databases, and answers location queries with a text.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "timezone/zonedb.h"

namespace android {

class TimeZoneDB {
 public:
  // Device paths of the three database files (mapped by devicePath()).
  static constexpr const char* kInstalledPath = "/data/offlinetz/lastcombinedTimezone.bin";
  static constexpr const char* kBackupPath = "/system/usr/offlinetz/lastcombinedTimezonebackup.bin";
  static constexpr const char* kDownloadPath = "/data/qelcore/lastcombinedTimezone.xml";
  // Where the index files of the databases live (the backup's directory is
  // read-only): the database's file name with ".idx" added.
  static constexpr const char* kIndexDirectory = "/data/offlinetz/";

  // The index file of the database at `path` (a host path, as devicePath
  // gives it).
  static std::string indexPathFor(const char* path);

  // Every call makes another object with its own open database; none is
  // ever destroyed.
  static TimeZoneDB* createTimeZoneDB();

  TimeZoneDB();
  TimeZoneDB(const TimeZoneDB&) = delete;
  TimeZoneDB& operator=(const TimeZoneDB&) = delete;

  // True when the file is at least 21 bytes long and its last 20 bytes are
  // the SHA-1 digest of the bytes before them.
  bool isDBFileValid(const char* path);
  // True when every byte was copied (the destination is not synced to the
  // disk: the install does that for its copy).
  bool copyFile(const char* source, const char* destination);
  // Installs the downloaded database when it is valid; 0 when a database is
  // open afterwards, -1 otherwise. Must not overlap other calls on this object.
  int updateTimeZoneDB();
  // Writes the answer text into `buffer` (which the caller zero-fills).
  void locationToTimeZone(float latitude, float longitude, char* buffer, int32_t size);

  int openDB(const char* path);
  void closeDB();
  int getDBVersion();
  int sha1(const uint8_t* data, uint8_t* digest, uint32_t count);

 private:
  // Copies the download into a temporary file beside the installed file (or
  // beside the file its symbolic link leads to), proves it, and renames it
  // over that file (see replaceFile). On failure the installed file is left
  // as it was.
  bool installDownload(const char* download, const char* installed);

  // Opens the database at `path` into `db`, with the index file that is
  // already there when it is this database's; else lookups scan until the
  // first of them has built the index (buildIndex).
  void openDatabase(const char* path);
  // Called by a lookup that found the index wanted: builds it once (the
  // lookups running meanwhile scan), writes it, and attaches it to `db`,
  // which the lookups may read meanwhile.
  void buildIndex(ZDDatabase* current);

  // The open database, or null when none.
  ZDDatabase* db;
  enum IndexState : int { kIndexDone, kIndexWanted, kIndexBuilding };
  std::atomic<int> indexState;
  int indexFound;      // the ZDIndexStatus the open found at the index path
  std::string dbPath;  // of the open database, for its index
};

}  // namespace android
