// The C interface over the zone database module.
#include "zelkzone.h"

#include <cstdlib>
#include <cstring>

#include "common/zelk_version.h"
#include "timezone/etc_area.h"
#include "timezone/zonedb.h"

struct zelkzone_db {
  ZDDatabase* db;
};

struct zelkzone_answer {
  ZDResult* results;
  size_t count;
};

extern "C" {

const char* zelkzone_version(void) { return ZELK_PROJECT_VERSION; }

zelkzone_db* zelkzone_open(const char* path) {
  ZDDatabase* db = ZDOpenDatabase(path);
  if (db == nullptr) return nullptr;
  auto* handle = static_cast<zelkzone_db*>(malloc(sizeof(zelkzone_db)));
  if (handle == nullptr) {
    ZDCloseDatabase(db);
    return nullptr;
  }
  handle->db = db;
  return handle;
}

void zelkzone_close(zelkzone_db* db) {
  if (db == nullptr) return;
  ZDCloseDatabase(db->db);
  free(db);
}

void zelkzone_set_diagnostic_stream(FILE* stream) { ZDSetDiagnosticStream(stream); }

uint8_t zelkzone_db_version(const zelkzone_db* db) { return ZDgetDBVersion(db->db); }

uint8_t zelkzone_db_precision(const zelkzone_db* db) { return db->db->precision; }

const char* zelkzone_db_notice(const zelkzone_db* db) { return ZDGetNotice(db->db); }

zelkzone_answer* zelkzone_lookup(const zelkzone_db* db, double latitude, double longitude,
                                 float* safezone) {
  auto* answer = static_cast<zelkzone_answer*>(malloc(sizeof(zelkzone_answer)));
  if (answer == nullptr) return nullptr;
  answer->results =
      ZDLookup(db->db, static_cast<float>(latitude), static_cast<float>(longitude), safezone);
  if (answer->results == nullptr) {
    free(answer);
    return nullptr;
  }
  answer->count = 0;
  while (answer->results[answer->count].code != ZDLookupResult::End) ++answer->count;
  return answer;
}

void zelkzone_answer_free(zelkzone_answer* answer) {
  if (answer == nullptr) return;
  ZDFreeResults(answer->results);
  free(answer);
}

size_t zelkzone_answer_count(const zelkzone_answer* answer) { return answer->count; }

const char* zelkzone_answer_zone(const zelkzone_answer* answer, size_t i) {
  if (i >= answer->count) return nullptr;
  const ZDResult& record = answer->results[i];
  return record.values != nullptr ? record.values[0] : nullptr;
}

int32_t zelkzone_answer_code(const zelkzone_answer* answer, size_t i) {
  if (i >= answer->count) return 0;
  return static_cast<int32_t>(answer->results[i].code);
}

const char* zelkzone_fallback_zone(const zelkzone_db* db, double latitude, double longitude) {
  const char* quoted =
      GetEtcAreaTimezone(db->db, static_cast<float>(longitude), static_cast<float>(latitude));
  // The module's texts carry their quote characters; callers get the bare
  // id, one of these static texts.
  static const char* const kBands[] = {
      "Etc/GMT",    "Etc/GMT-1",  "Etc/GMT-2",  "Etc/GMT-3",  "Etc/GMT-4",
      "Etc/GMT-5",  "Etc/GMT-6",  "Etc/GMT-7",  "Etc/GMT-8",  "Etc/GMT-9",
      "Etc/GMT-10", "Etc/GMT-11", "Etc/GMT-12", "Etc/GMT+1",  "Etc/GMT+2",
      "Etc/GMT+3",  "Etc/GMT+4",  "Etc/GMT+5",  "Etc/GMT+6",  "Etc/GMT+7",
      "Etc/GMT+8",  "Etc/GMT+9",  "Etc/GMT+10", "Etc/GMT+11", "Etc/GMT+12"};
  const size_t length = strlen(quoted);
  if (length < 2) return nullptr;
  for (const char* band : kBands) {
    if (strlen(band) == length - 2 && memcmp(band, quoted + 1, length - 2) == 0) return band;
  }
  return nullptr;
}

const char* zelkzone_code_name(int32_t code) { return ZDLookupResultToString(code); }

}  // extern "C"
