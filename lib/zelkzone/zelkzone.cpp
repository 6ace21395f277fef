// The C interface over the zone database module.
#include "zelkzone.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/zelk_version.h"
#include "timezone/sha1.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_format.h"
#include "timezone/zonedb_index.h"
#include "zelkzone_private.h"

struct zelkzone_answer {
  ZDResult* results;
  size_t count;
};

struct zelkzone_db {
  ZDDatabase* db;
  char* path;       // as given to the open
  char* indexPath;  // where the open looked for the index file, and
                    // zelkzone_write_index(db, NULL) writes it
  bool borrowed;    // db is the caller's (zelkzone_private::Borrow)
};

namespace {

thread_local int lastError = ZELKZONE_OK;

int SetError(int error) {
  lastError = error;
  return error;
}

// The caller's stream for the note lines; null prints nothing.
std::atomic<FILE*> noteStream{nullptr};

// The module prints a line of its own on every open, on a process-wide
// stream. This library's copy of the module is private to it, so that line
// can be turned off, once: the library's own note line, on the caller's
// stream, replaces it. No stream of the library's own is made for it, so
// nothing of the library is left to be flushed once it is unloaded.
void SilenceModule() {
  static const bool silenced = [] {
    ZDSetDiagnosticLine(false);
    return true;
  }();
  (void)silenced;
}

const char* IndexNote(const ZDDatabase* db) {
  switch (ZDGetIndexOrigin(db)) {
    case ZDIndexOrigin::File:
      return "index file";
    case ZDIndexOrigin::Memory:
      return "index built in memory";
    case ZDIndexOrigin::None:
      break;
  }
  return "no index (lookups scan)";
}

void Note(const char* path, const char* what, const char* detail) {
  FILE* stream = noteStream.load();
  if (stream == nullptr) return;
  fprintf(stream, "zelkzone: open %s: %s%s%s\n", path, what, detail[0] != '\0' ? ": " : "", detail);
}

// Reads an unsigned variable-length number of the format, every byte before
// `length`.
bool ReadNumber(const uint8_t* bytes, int64_t length, uint32_t* position, uint32_t* value) {
  uint32_t result = 0;
  for (uint32_t i = 0; i < kZDMaxNumberBytes; ++i) {
    const uint64_t at = static_cast<uint64_t>(*position) + i;
    if (at >= static_cast<uint64_t>(length)) return false;
    const uint8_t byte = bytes[at];
    result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *position += i + 1;
      *value = result;
      return true;
    }
  }
  return false;
}

int ErrorOfErrno(int error) {
  if (error == ENOENT || error == ENOTDIR) return ZELKZONE_ERROR_NOT_FOUND;
  if (error == ENOMEM) return ZELKZONE_ERROR_NO_MEMORY;
  return ZELKZONE_ERROR_CANNOT_OPEN;
}

// Names the check that made the module refuse the file at `path`, by making
// the same checks on it in the same order. `moduleErrno` is errno as the
// module's failed open left it.
int DiagnoseOpen(const char* path, int moduleErrno) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrorOfErrno(errno);
  int result = ZELKZONE_ERROR_DAMAGED;
  struct stat st;
  uint8_t magic[kZDMagicSize];
  void* mapping = MAP_FAILED;
  size_t mapped = 0;
  if (fstat(fd, &st) != 0) {
    result = ErrorOfErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    result = ZELKZONE_ERROR_NOT_REGULAR_FILE;
  } else if (st.st_size < static_cast<off_t>(kZDMagicSize) ||
             pread(fd, magic, kZDMagicSize, 0) != static_cast<ssize_t>(kZDMagicSize) ||
             memcmp(magic, kZDMagic, kZDMagicSize) != 0) {
    result = ZELKZONE_ERROR_NOT_ZONE_DATABASE;
  } else if (st.st_size < static_cast<off_t>(kZDFixedHeaderSize + kZDDigestSize)) {
    result = ZELKZONE_ERROR_TRUNCATED;
  } else if (mapped = static_cast<size_t>(st.st_size),
             mapping = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd, 0),
             mapping == MAP_FAILED) {
    result = ErrorOfErrno(errno);
  } else {
    // The module's reader reads the header strings; a record that holds
    // only the mapping is enough for it (header references resolve from the
    // file's first byte).
    ZDDatabase view{};
    view.fd = -1;
    view.mapping = static_cast<const uint8_t*>(mapping);
    view.length = st.st_size - kZDDigestSize;
    view.precision = view.mapping[5];
    view.fieldCount = view.mapping[6];
    uint32_t position = kZDFixedHeaderSize;
    uint32_t sizes[3];
    if (view.precision < kZDMinPrecision || view.precision > kZDMaxPrecision) {
      result = ZELKZONE_ERROR_BAD_PRECISION;
    } else {
      for (uint32_t i = 0; i < view.fieldCount; ++i) free(ZDParseString(&view, &position));
      char* notice = ZDParseString(&view, &position);
      if (notice == nullptr) {
        result = ZELKZONE_ERROR_BAD_NOTICE;
      } else if (!ReadNumber(view.mapping, view.length, &position, &sizes[0]) ||
                 !ReadNumber(view.mapping, view.length, &position, &sizes[1]) ||
                 !ReadNumber(view.mapping, view.length, &position, &sizes[2])) {
        result = ZELKZONE_ERROR_BAD_REGION_SIZE;
      } else if (static_cast<uint64_t>(position) + sizes[0] + sizes[1] + sizes[2] !=
                 static_cast<uint64_t>(view.length)) {
        result = ZELKZONE_ERROR_BAD_LENGTH;
      } else if (moduleErrno == ENOMEM) {
        // Every check passes here: the module ran out of memory.
        result = ZELKZONE_ERROR_NO_MEMORY;
      }
      free(notice);
    }
    munmap(mapping, mapped);
  }
  close(fd);
  return result;
}

// True when the database's last 20 bytes are the SHA-1 digest of the bytes
// before them.
bool DigestMatches(const ZDDatabase* db) {
  SHA1State state{};
  SHA1Reset(&state);
  const uint8_t* data = ZDGetMapping(db);
  uint64_t left = static_cast<uint64_t>(db->length);
  while (left > 0) {
    const uint32_t part = left > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(left);
    if (SHA1Input(&state, data, part) != kSHA1Success) return false;
    data += part;
    left -= part;
  }
  uint8_t digest[kSHA1HashSize];
  if (SHA1Result(&state, digest) != kSHA1Success) return false;
  return memcmp(digest, ZDGetChecksum(db), kSHA1HashSize) == 0;
}

int ErrorOfIndexStatus(ZDIndexStatus status) {
  switch (status) {
    case ZDIndexStatus::Ok:
      return ZELKZONE_OK;
    case ZDIndexStatus::NoMemory:
      return ZELKZONE_ERROR_NO_MEMORY;
    case ZDIndexStatus::NotIndexable:
    case ZDIndexStatus::TooLarge:
      return ZELKZONE_ERROR_NOT_INDEXABLE;
    default:
      return ZELKZONE_ERROR_WRITE_FAILED;
  }
}

constexpr unsigned kKnownFlags = ZELKZONE_OPEN_VERIFY_DIGEST | ZELKZONE_OPEN_NO_INDEX_FILE;

// The index file of the database at `path` that an open with `indexPath`
// looks for: PATH.idx without one; DIR/NAME.idx when it names a directory
// (by a trailing slash, or one that is there), NAME being the database's
// file name; else the path itself.
std::string IndexFileFor(const char* path, const char* indexPath) {
  if (indexPath == nullptr) return std::string(path) + ".idx";
  const std::string given = indexPath;
  struct stat st;
  const bool directory = given.back() == '/' || (stat(indexPath, &st) == 0 && S_ISDIR(st.st_mode));
  if (!directory) return given;
  const char* slash = strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  return given + (given.back() == '/' ? "" : "/") + name + ".idx";
}

char* CopyOf(const std::string& text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The rules for an index file an open maps. A file that someone else may
// write could say anything of the cells, whatever checks bind it to the
// database: only a regular file of this user's or root's that neither its
// group nor others may write is used. A caller that proves the database
// (VERIFY_DIGEST) gets the same proof of the index: a file is used only
// once every claim it makes holds for that database, and the index another
// open of the file holds only when it was built here or checked so.
ZDIndexPolicy IndexPolicyFor(unsigned flags) {
  ZDIndexPolicy policy{true, false, 0};
  policy.rootFilesToo = true;
  policy.checkClaims = (flags & ZELKZONE_OPEN_VERIFY_DIGEST) != 0;
  return policy;
}

// Why the open did not map the index file at `indexPath`, for its note line.
std::string IndexRefusal(const std::string& indexPath, const ZDIndexPolicy& policy,
                         ZDIndexStatus status) {
  const char* reason = ZDUntrustedReason(indexPath.c_str(), &policy);
  if (status == ZDIndexStatus::Untrusted && reason[0] != '\0') {
    return indexPath + " not used: not trusted: " + reason;
  }
  return indexPath + " not used: " + ZDIndexStatusToString(status);
}

zelkzone_db* FailOpen(const char* path, int error, int* errorOut) {
  SetError(error);
  if (errorOut != nullptr) *errorOut = error;
  if (path != nullptr) Note(path, "failed", zelkzone_error_text(error));
  return nullptr;
}

bool InRange(double latitude, double longitude) {
  // Written so that NaN fails both comparisons of its coordinate.
  return latitude >= -90.0 && latitude <= 90.0 && longitude >= -180.0 && longitude <= 180.0;
}

// Whether a point can be asked of `db`; if not, the error says why.
bool CanAsk(const zelkzone_db* db, double latitude, double longitude) {
  if (db == nullptr) {
    SetError(ZELKZONE_ERROR_INVALID_ARGUMENT);
    return false;
  }
  if (!InRange(latitude, longitude)) {
    SetError(ZELKZONE_ERROR_OUT_OF_RANGE);
    return false;
  }
  return true;
}

// Whether every zone of a lookup's answer has its id: ZELKZONE_OK, or
// ZELKZONE_ERROR_DAMAGED_RECORD when a zone's record cannot be read from the
// file (whatever else is missing), or ZELKZONE_ERROR_NO_MEMORY when an id
// could not be copied.
int CheckZoneIds(const ZDDatabase* db, const ZDResult* results, size_t count) {
  int error = ZELKZONE_OK;
  for (size_t i = 0; i < count; ++i) {
    const ZDResult& record = results[i];
    if (record.values != nullptr && record.values[0] != nullptr) continue;
    if (!ZDZoneValueReadable(db, record.zoneOffset)) return ZELKZONE_ERROR_DAMAGED_RECORD;
    error = ZELKZONE_ERROR_NO_MEMORY;
  }
  return error;
}

}  // namespace

extern "C" {

// The header's version is the project's, as CMakeLists.txt's project() gives
// it: the two move together or the library does not build.
static_assert(ZELKZONE_VERSION_MAJOR == ZELK_PROJECT_VERSION_MAJOR &&
                  ZELKZONE_VERSION_MINOR == ZELK_PROJECT_VERSION_MINOR &&
                  ZELKZONE_VERSION_PATCH == ZELK_PROJECT_VERSION_PATCH,
              "zelkzone.h's ZELKZONE_VERSION_* differ from the project's version");

const char* zelkzone_version(void) { return ZELK_PROJECT_VERSION; }

int zelkzone_version_number(void) { return ZELKZONE_VERSION_NUMBER; }

int zelkzone_last_error(void) { return lastError; }

const char* zelkzone_error_text(int error) {
  switch (error) {
    case ZELKZONE_OK:
      return "no error";
    case ZELKZONE_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case ZELKZONE_ERROR_OUT_OF_RANGE:
      return "coordinates out of range or not a number";
    case ZELKZONE_ERROR_NOT_FOUND:
      return "not found";
    case ZELKZONE_ERROR_CANNOT_OPEN:
      return "cannot be opened or read";
    case ZELKZONE_ERROR_NOT_REGULAR_FILE:
      return "not a regular file";
    case ZELKZONE_ERROR_NOT_ZONE_DATABASE:
      return "not a zone database";
    case ZELKZONE_ERROR_TRUNCATED:
      return "damaged: shorter than its header and digest";
    case ZELKZONE_ERROR_BAD_PRECISION:
      return "damaged: precision out of range";
    case ZELKZONE_ERROR_BAD_NOTICE:
      return "damaged: the notice cannot be read";
    case ZELKZONE_ERROR_BAD_REGION_SIZE:
      return "damaged: a region size cannot be read";
    case ZELKZONE_ERROR_BAD_LENGTH:
      return "damaged: its regions do not add up to its size";
    case ZELKZONE_ERROR_DIGEST_MISMATCH:
      return "damaged: its digest does not match its contents";
    case ZELKZONE_ERROR_DAMAGED:
      return "damaged";
    case ZELKZONE_ERROR_NO_MEMORY:
      return "out of memory";
    case ZELKZONE_ERROR_WRITE_FAILED:
      return "the index file cannot be written";
    case ZELKZONE_ERROR_NOT_INDEXABLE:
      return "the database suits no index";
    case ZELKZONE_ERROR_DAMAGED_RECORD:
      return "damaged: a zone record cannot be read";
    default:
      return "unknown error";
  }
}

zelkzone_db* zelkzone_open_index(const char* path, const char* index_path, unsigned flags,
                                 int* error) {
  if (path == nullptr || (flags & ~kKnownFlags) != 0 ||
      (index_path != nullptr && index_path[0] == '\0')) {
    return FailOpen(path, ZELKZONE_ERROR_INVALID_ARGUMENT, error);
  }
  SilenceModule();
  auto* handle = static_cast<zelkzone_db*>(calloc(1, sizeof(zelkzone_db)));
  const std::string indexPath = IndexFileFor(path, index_path);
  char* copy = CopyOf(path);
  char* indexCopy = CopyOf(indexPath);
  if (handle == nullptr || copy == nullptr || indexCopy == nullptr) {
    free(handle);
    free(copy);
    free(indexCopy);
    return FailOpen(path, ZELKZONE_ERROR_NO_MEMORY, error);
  }
  handle->path = copy;
  handle->indexPath = indexCopy;

  errno = 0;
  handle->db = ZDOpenDatabaseUnindexed(path);
  if (handle->db == nullptr) {
    const int cause = DiagnoseOpen(path, errno);
    zelkzone_close(handle);
    return FailOpen(path, cause, error);
  }
  if ((flags & ZELKZONE_OPEN_VERIFY_DIGEST) != 0 && !DigestMatches(handle->db)) {
    zelkzone_close(handle);
    return FailOpen(path, ZELKZONE_ERROR_DIGEST_MISMATCH, error);
  }
  // The index this process already holds for the file, else the index
  // file (PATH.idx or the one index_path names) when it is this database's
  // and passes the rules above, else one built in memory; never written
  // from here. Without any (a database no grid suits) lookups scan, with
  // the same answers.
  const bool useFile = (flags & ZELKZONE_OPEN_NO_INDEX_FILE) == 0;
  const ZDIndexPolicy policy = IndexPolicyFor(flags);
  ZDIndexReport report{};
  ZDUseIndex(handle->db, useFile ? indexPath.c_str() : nullptr, &policy, &report);
  std::string refused;
  if (report.shared) refused = "shared with another open of the file";
  if (!report.shared && report.origin != ZDIndexOrigin::File &&
      report.file != ZDIndexStatus::Missing) {
    refused = useFile ? IndexRefusal(indexPath, policy, report.file)
                      : std::string("the index another open of the file holds not used: ") +
                            ZDIndexStatusToString(report.file);
  }

  SetError(ZELKZONE_OK);
  if (error != nullptr) *error = ZELKZONE_OK;
  Note(path, IndexNote(handle->db), refused.c_str());
  return handle;
}

zelkzone_db* zelkzone_open_with(const char* path, unsigned flags, int* error) {
  return zelkzone_open_index(path, nullptr, flags, error);
}

zelkzone_db* zelkzone_open(const char* path) { return zelkzone_open_with(path, 0, nullptr); }

void zelkzone_close(zelkzone_db* db) {
  if (db == nullptr) return;
  if (!db->borrowed) ZDCloseDatabase(db->db);
  free(db->path);
  free(db->indexPath);
  free(db);
}

void zelkzone_set_diagnostic_stream(FILE* stream) { noteStream.store(stream); }

int zelkzone_index_origin(const zelkzone_db* db) {
  if (db == nullptr) return ZELKZONE_INDEX_NONE;
  switch (ZDGetIndexOrigin(db->db)) {
    case ZDIndexOrigin::File:
      return ZELKZONE_INDEX_FILE;
    case ZDIndexOrigin::Memory:
      return ZELKZONE_INDEX_MEMORY;
    case ZDIndexOrigin::None:
      break;
  }
  return ZELKZONE_INDEX_NONE;
}

int zelkzone_write_index(const zelkzone_db* db, const char* path) {
  if (db == nullptr || db->borrowed) return SetError(ZELKZONE_ERROR_INVALID_ARGUMENT);
  if (path == nullptr) path = db->indexPath;
  // Another process's hold of the lock past the wait is a failed write
  // (errno EWOULDBLOCK).
  return SetError(ErrorOfIndexStatus(ZDWriteIndexFile(db->db, path)));
}

uint8_t zelkzone_db_version(const zelkzone_db* db) {
  return db != nullptr ? ZDgetDBVersion(db->db) : 0;
}

uint8_t zelkzone_db_precision(const zelkzone_db* db) {
  return db != nullptr ? db->db->precision : 0;
}

const char* zelkzone_db_notice(const zelkzone_db* db) {
  return db != nullptr ? ZDGetNotice(db->db) : nullptr;
}

zelkzone_answer* zelkzone_lookup(const zelkzone_db* db, double latitude, double longitude,
                                 float* safezone) {
  if (!CanAsk(db, latitude, longitude)) return nullptr;
  auto* answer = static_cast<zelkzone_answer*>(malloc(sizeof(zelkzone_answer)));
  if (answer == nullptr) {
    SetError(ZELKZONE_ERROR_NO_MEMORY);
    return nullptr;
  }
  const int error =
      zelkzone_private::LookUp(db, latitude, longitude, safezone, &answer->results, &answer->count);
  if (error != ZELKZONE_OK) {
    free(answer);
    SetError(error);
    return nullptr;
  }
  SetError(ZELKZONE_OK);
  return answer;
}

void zelkzone_answer_free(zelkzone_answer* answer) {
  if (answer == nullptr) return;
  ZDFreeResults(answer->results);
  free(answer);
}

size_t zelkzone_answer_count(const zelkzone_answer* answer) {
  return answer != nullptr ? answer->count : 0;
}

const char* zelkzone_answer_zone(const zelkzone_answer* answer, size_t i) {
  if (answer == nullptr || i >= answer->count) return nullptr;
  const ZDResult& record = answer->results[i];
  return record.values != nullptr ? record.values[0] : nullptr;
}

int32_t zelkzone_answer_code(const zelkzone_answer* answer, size_t i) {
  if (answer == nullptr || i >= answer->count) return 0;
  return static_cast<int32_t>(answer->results[i].code);
}

const char* zelkzone_fallback_zone(const zelkzone_db* db, double latitude, double longitude) {
  if (!CanAsk(db, latitude, longitude)) return nullptr;
  SetError(ZELKZONE_OK);
  return zelkzone_private::BandZone(zelkzone_private::BandOf(longitude));
}

const char* zelkzone_code_name(int32_t code) { return ZDLookupResultToString(code); }

}  // extern "C"

int zelkzone_private::SetLastError(int error) { return SetError(error); }

int zelkzone_private::LookUp(const zelkzone_db* db, double latitude, double longitude,
                             float* safezone, ZDResult** results, size_t* count) {
  *results = nullptr;
  *count = 0;
  if (!InRange(latitude, longitude)) return ZELKZONE_ERROR_OUT_OF_RANGE;
  float distance = 0;
  ZDResult* found = ZDLookup(db->db, static_cast<float>(latitude), static_cast<float>(longitude),
                             safezone != nullptr ? &distance : nullptr);
  if (found == nullptr) return ZELKZONE_ERROR_NO_MEMORY;
  size_t zones = 0;
  while (found[zones].code != ZDLookupResult::End) ++zones;
  // An answer is whole or none: a zone without its id is no answer.
  const int missing = CheckZoneIds(db->db, found, zones);
  if (missing != ZELKZONE_OK) {
    ZDFreeResults(found);
    return missing;
  }
  if (safezone != nullptr) {
    // The lookup reports its starting distance, the largest squared
    // distance there is, when no edge was measured.
    const float unmeasured =
        sqrtf(static_cast<float>(UINT64_MAX)) * 90.0f / ZDScale(db->db->precision);
    *safezone = distance == unmeasured ? ZELKZONE_SAFEZONE_NONE : distance;
  }
  *results = found;
  *count = zones;
  return ZELKZONE_OK;
}

// Band n (0..12) holds the longitudes whose magnitude lies from 15n - 7.5 up
// to 15n + 7.5 degrees, the boundary itself in the band farther from
// Greenwich; the west bands mirror the east ones. The boundaries, odd
// multiples of 7.5, are exact in double precision, so the comparisons are
// exact for every double given.
int zelkzone_private::BandOf(double longitude) {
  const double magnitude = std::fabs(longitude);
  // The largest n <= 12 with magnitude >= 15n - 7.5 (0 when there is none),
  // by one division, which never falls short of it: rounding keeps order,
  // and 15n and n are exact, so magnitude + 7.5 >= 15n gives a quotient of
  // at least n. It may pass it, by rounding up just below a boundary, so
  // the comparison, exact, takes it back.
  int band = std::min(12, static_cast<int>((magnitude + 7.5) / 15.0));
  while (band > 0 && magnitude < 15.0 * band - 7.5) --band;
  return longitude < 0 ? kBandCount / 2 + band : band;
}

const char* zelkzone_private::BandZone(int band) {
  static const char* const kZones[kBandCount] = {
      "Etc/GMT",   "Etc/GMT-1", "Etc/GMT-2",  "Etc/GMT-3",  "Etc/GMT-4",  "Etc/GMT-5",  "Etc/GMT-6",
      "Etc/GMT-7", "Etc/GMT-8", "Etc/GMT-9",  "Etc/GMT-10", "Etc/GMT-11", "Etc/GMT-12", "Etc/GMT",
      "Etc/GMT+1", "Etc/GMT+2", "Etc/GMT+3",  "Etc/GMT+4",  "Etc/GMT+5",  "Etc/GMT+6",  "Etc/GMT+7",
      "Etc/GMT+8", "Etc/GMT+9", "Etc/GMT+10", "Etc/GMT+11", "Etc/GMT+12"};
  return kZones[band];
}

zelkzone_db* zelkzone_private::Borrow(const ZDDatabase* db) {
  auto* handle = static_cast<zelkzone_db*>(calloc(1, sizeof(zelkzone_db)));
  if (handle == nullptr) return nullptr;
  // Only read through: the lookups take the database as const.
  handle->db = const_cast<ZDDatabase*>(db);
  handle->borrowed = true;
  return handle;
}
