// What zdtool lookup writes for a point: the zones holding it (the band's
// zone when none does, or with --nearest the nearest zone within reach) and
// the columns asked for besides, as a line of tab-separated text, the answer
// fields of a table row, or the members of a JSON Lines object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "timezone/zonedb.h"

namespace zdtool {

class NearestZones;

// The columns of an answer besides the zones, in this order.
struct AnswerColumns {
  bool codes = false;                     // how each zone holds the point
  bool safezone = false;                  // the lookup's safezone, in degrees
  const NearestZones* nearest = nullptr;  // the nearest zone, whether it is, its distance
};

// The names of the answer columns of a table (and of the members of a
// JSON Lines object): zones, codes, safezone, nearest, distance_km as asked
// for; a table's rows end with an error column besides.
std::vector<std::string> AnswerColumnNames(const AnswerColumns& columns);
constexpr const char* kErrorColumn = "error";

// What became of one point's answer.
enum class Answered {
  kYes,
  kDamagedRecord,  // a zone holding the point has a record that cannot be read
  kNoMemory,
};

// The results' first zone record that cannot be read, or nullptr. A record
// whose id is missing for want of memory is not one.
const ZDResult* FirstUnreadableRecord(const ZDDatabase* db, const ZDResult* results);

// "the zone record at offset N cannot be read (the database is damaged: see
// zdtool verify)".
std::string UnreadableRecordText(const ZDResult& record);

// The answer of one point; LookUp replaces it.
class PointAnswer {
 public:
  PointAnswer() = default;
  ~PointAnswer() { ZDFreeResults(results_); }
  PointAnswer(const PointAnswer&) = delete;
  PointAnswer& operator=(const PointAnswer&) = delete;

  // A point whose zones cannot all be named has no answer: kDamagedRecord,
  // with `why` saying which record.
  Answered LookUp(const ZDDatabase* db, double latitude, double longitude,
                  const AnswerColumns& columns, std::string* why);

  // The answer LookUp gives, from what zelkzone_lookup_many gave for the
  // point (an answer, not an error): `ids` its zones' ids comma-separated,
  // `code` its code and, with the safezone column, `safezone` its safezone.
  // The zones are one, `ids` whole, with the code's name: what the text and
  // table forms write of any answer, and every form of an answer of one
  // zone. A point that no zone holds gets its band, or its nearest zone, as
  // LookUp gives them. `ids` must outlive the answer's use.
  void TakeBatchAnswer(const ZDDatabase* db, double latitude, double longitude,
                       const AnswerColumns& columns, std::string_view ids, int32_t code,
                       float safezone);

  struct Zone {
    std::string_view id;
    const char* code;  // in, vertex, border; fallback for the band; nearest
  };
  // In result order; the band's zone without its quotes, or the nearest zone.
  const std::vector<Zone>& zones() const { return zones_; }
  bool fallback() const { return fallback_; }
  bool nearest() const { return nearest_; }
  double distanceKm() const { return distanceKm_; }  // 0 for zones holding the point
  bool examined() const { return examined_; }        // a polygon was: the safezone is a distance
  float safezone() const { return safezone_; }

 private:
  void Clear() {
    if (results_ != nullptr) {
      ZDFreeResults(results_);
      results_ = nullptr;
    }
    zones_.clear();
    fallback_ = nearest_ = examined_ = false;
    distanceKm_ = 0;
    safezone_ = 0;
  }
  // No zone holds the point: the nearest within reach, else the band.
  void AnswerAtSea(const ZDDatabase* db, double latitude, double longitude,
                   const AnswerColumns& columns);

  ZDResult* results_ = nullptr;
  std::vector<Zone> zones_;
  bool fallback_ = false, nearest_ = false, examined_ = false;
  double distanceKm_ = 0;
  float safezone_ = 0;
};

// "LAT<TAB>LON<TAB>ZONES", the columns asked for each after a tab, and a
// newline; ZONES (and CODES) comma-separated.
void AppendTextAnswer(std::string_view latText, std::string_view lonText, const PointAnswer& answer,
                      const AnswerColumns& columns, std::string* out);

// The answer's members of a JSON Lines object whose first members `out`
// ends with: ,"zones":[..],"fallback":.., the columns asked for, the closing
// brace and a newline.
void AppendJsonAnswer(const PointAnswer& answer, const AnswerColumns& columns, std::string* out);

// A table row's answer fields, each after the delimiter, then the empty
// error field and a newline.
void AppendTableAnswer(const PointAnswer& answer, const AnswerColumns& columns, char delimiter,
                       std::string* out);

// A bad row's answer fields, empty, then the error field and a newline.
void AppendTableError(std::string_view why, const AnswerColumns& columns, char delimiter,
                      std::string* out);

// The JSON Lines record of a bad line or row: {"line":N,"error":"WHY"}.
void AppendJsonError(uint64_t line, std::string_view why, std::string* out);

// A JSON string: quotes, backslashes and control characters escaped; a
// well-formed UTF-8 sequence kept, any other byte as U+FFFD.
void AppendJsonString(std::string_view text, std::string* out);

// A number in the fewest digits that read back as the same double.
void AppendNumber(double value, std::string* out);

// What ZDLookup stores as the safezone when no polygon was examined (no
// zone's bounding box holds the point): the largest distance there is, as
// the lookup converts it. No real distance reaches it.
float NoPolygonSafezone(uint8_t precision);

}  // namespace zdtool
