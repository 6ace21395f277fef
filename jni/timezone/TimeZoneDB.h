// The time-zone database manager: chooses the installed database or the
// backup, proves database files whole by their trailing SHA-1 digest, installs
// downloaded databases, and answers location queries with a text.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"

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

  // The work a lookup does on the build of an index while it is wanted (see
  // indexSlice), in the zone module's units (ZDIndexSlice); 0 restores the
  // default, about 1.2 ms of work where it was measured. For tests and
  // benchmarks; every object of the process takes it from its next lookup.
  static void setIndexSliceUnits(uint64_t units);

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
  // Where the lookups of the database in service find their index now (None
  // while they scan, or with no database). For tests and benchmarks.
  ZDIndexOrigin indexOrigin();
  int sha1(const uint8_t* data, uint8_t* digest, uint32_t count);

 private:
  // One open database and the state of its index. A lookup reads `db` once
  // and works with that record to its end.
  struct Database {
    Database(ZDDatabase* database, const std::string& file);
    ZDDatabase* zd;
    std::string path;  // for its index
    // Wanted while lookups are to build the index; Building while one of
    // them does a slice of it, which no other lookup waits for.
    std::atomic<int> indexState;
    int indexFound;         // the ZDIndexStatus the open found at the index path
    ZDIndexSlices* slices;  // the build, once begun; touched only by the lookup at it
    Database* next;         // in `retired`
  };
  enum IndexState : int { kIndexDone, kIndexWanted, kIndexBuilding };
  // How an attempt to put a database file in service ended.
  enum class Attempt { Opened, Invalid, Unopenable, NotNow };

  // Copies the download into a temporary file beside the installed file (or
  // beside the file its symbolic link leads to), proves it, and renames it
  // over that file (see replaceFile). On failure the installed file is left
  // as it was. On success `proven` holds a descriptor of the new file, the
  // one its digest was checked through, and `provenSize` its size.
  bool installDownload(const char* download, const char* installed, int* proven,
                       int64_t* provenSize);

  // Opens the database at `path` by its path into `db` (openDB), with the
  // index file that is already there when it is this database's; else
  // lookups scan while they build the index a slice each (indexSlice).
  void openDatabase(const char* path);
  // Opens the database from `fd`, the descriptor its digest was checked
  // through (`checkedSize` bytes then; -1 when it was not checked), and puts
  // it in service. Takes the descriptor.
  Attempt openChecked(int fd, int64_t checkedSize, const std::string& path, std::string* why);
  // Proves the file at `path` by its digest and opens it from the same
  // descriptor; logs what the construction logs unless `quiet`.
  Attempt checkAndOpen(const std::string& path, bool quiet, std::string* why);
  // Makes `zd` (or none) the database in service, with its index file mapped
  // when it is there; the one it replaces is kept until closeDB. False (and
  // nothing changed) when no memory could be had.
  bool putInService(ZDDatabase* zd, const std::string& path);
  // Called by a lookup that found the index wanted: does one slice of its
  // build and write (the lookups running meanwhile scan, and so does this
  // one), and with the last slice it is attached to the database, which the
  // lookups may read meanwhile.
  void indexSlice(Database* current);
  // Gives up the build of a database taken out of service, unless a lookup
  // is at it (which then gives it up itself).
  void abandonIndexBuild(Database* retiring);
  // Logs how the build ended, and removes what it leaves unusable.
  void noteIndexBuilt(const Database* current, const ZDIndexReport& report);

  // Files that could not be checked or opened now (a descriptor or memory
  // shortage, an I/O error) are tried again by a later lookup (see the rule
  // at retryIfDue). wantRetry logs that `path` cannot be used now (`why`)
  // and arms the retry of the files marked in retryInstalled and
  // retryBackup.
  void wantRetry(const std::string& path, const std::string& why);
  void retryIfDue();
  void retry();
  void clearRetry();

  // The database in service, or null when none. Set by the constructor,
  // updateTimeZoneDB, openDB and closeDB (which overlap no other call), and
  // by a retry: only ever from none to the backup or the installed file, or
  // from the backup to the installed file.
  std::atomic<Database*> db;
  // Databases a retry took out of service: a lookup may still be reading
  // them. Closed by closeDB, which no lookup overlaps.
  Database* retired;

  // The retry: wanted while a file waits for it; one lookup at a time runs
  // it (`retrying`), at the earliest at `nextRetryMs` (elapsedRealtime). The
  // plain fields are touched only by the constructor, updateTimeZoneDB and the
  // lookup holding `retrying`.
  std::atomic<bool> retryWanted;
  std::atomic<bool> retrying;
  std::atomic<int64_t> nextRetryMs;
  int64_t retryDelayMs;
  bool retryInstalled;
  bool retryBackup;
};

}  // namespace android
