// Longitude bands of the "Etc/GMT" zones, in database units.
//
// The bands are fixed numbers of units laid out for precision 21, where 2^20
// units are 180 degrees: east band N runs from floor((2N - 1) * 2^20 / 24) to
// the next band's start minus one (band 12 ends at 2^20), each west band is
// the mirror of its east band, and the Greenwich band lies between them. The
// tz database names the zones east of Greenwich "Etc/GMT-N".

#include "timezone/etc_area.h"

#include "timezone/zonedb_format.h"

namespace {

struct Band {
  int32_t from;  // inclusive
  int32_t to;    // inclusive
  const char* text;
};

constexpr Band kGreenwichBand = {-43689, 43689, "\"Etc/GMT\""};

constexpr Band kEastBands[] = {
    {43690, 131071, "\"Etc/GMT-1\""},    {131072, 218452, "\"Etc/GMT-2\""},
    {218453, 305833, "\"Etc/GMT-3\""},   {305834, 393215, "\"Etc/GMT-4\""},
    {393216, 480596, "\"Etc/GMT-5\""},   {480597, 567977, "\"Etc/GMT-6\""},
    {567978, 655359, "\"Etc/GMT-7\""},   {655360, 742740, "\"Etc/GMT-8\""},
    {742741, 830121, "\"Etc/GMT-9\""},   {830122, 917503, "\"Etc/GMT-10\""},
    {917504, 1004884, "\"Etc/GMT-11\""}, {1004885, 1048576, "\"Etc/GMT-12\""},
};

constexpr Band kWestBands[] = {
    {-131071, -43690, "\"Etc/GMT+1\""},    {-218452, -131072, "\"Etc/GMT+2\""},
    {-305833, -218453, "\"Etc/GMT+3\""},   {-393215, -305834, "\"Etc/GMT+4\""},
    {-480596, -393216, "\"Etc/GMT+5\""},   {-567977, -480597, "\"Etc/GMT+6\""},
    {-655359, -567978, "\"Etc/GMT+7\""},   {-742740, -655360, "\"Etc/GMT+8\""},
    {-830121, -742741, "\"Etc/GMT+9\""},   {-917503, -830122, "\"Etc/GMT+10\""},
    {-1004884, -917504, "\"Etc/GMT+11\""}, {-1048576, -1004885, "\"Etc/GMT+12\""},
};

constexpr int32_t kPoleUnits = 1048576;  // 90 degrees at precision 21

constexpr const char* kErrorInput = "\"error:error input\"";

bool InBand(const Band& band, int32_t lonF) { return band.from <= lonF && lonF <= band.to; }

}  // namespace

const char* GetEtcAreaTimezone(const ZDDatabase* db, float longitude, float latitude) {
  const float scale = ZDScale(db->precision);
  const int32_t latF = ZDLatitudeToUnits(latitude, scale);
  if (latF < -kPoleUnits || latF > kPoleUnits) return kErrorInput;

  const int32_t lonF = ZDLongitudeToUnits(longitude, scale);
  if (InBand(kGreenwichBand, lonF)) return kGreenwichBand.text;
  for (const Band& band : kEastBands) {
    if (InBand(band, lonF)) return band.text;
  }
  for (int n = 11; n >= 0; --n) {
    if (InBand(kWestBands[n], lonF)) return kWestBands[n].text;
  }
  return kErrorInput;
}
