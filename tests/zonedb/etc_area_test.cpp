// The Etc/GMT longitude bands.

#include "timezone/etc_area.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"
#include "timezone/zonedb_format.h"

namespace {

// Checks how a position becomes a fixed-offset zone name: degrees are converted to integer units,
// and the units are matched to bands. The band tests use a database with nothing but a precision
// set, call through Etc and compare the quoted text, or kError when out of range. The edge tests
// start from units and go back to degrees through zdtest, so they land on the exact unit either
// side of a boundary. The last test checks the conversion alone, with its truncation and limits.
const std::string kError = "\"error:error input\"";

ZDDatabase DatabaseAtPrecision(uint8_t precision) {
  ZDDatabase db{};
  db.precision = precision;
  return db;
}

std::string Etc(const ZDDatabase& db, float longitude, float latitude) {
  return GetEtcAreaTimezone(&db, longitude, latitude);
}

// The sign in the name is inverted: n counts bands eastward, so 3 gives Etc/GMT-3 and -3 gives
// Etc/GMT+3.
std::string BandText(int n) {
  if (n == 0) return "\"Etc/GMT\"";
  return std::string("\"Etc/GMT") + (n > 0 ? "-" : "+") + std::to_string(std::abs(n)) + "\"";
}

TEST(EtcArea, DegreesGiveTheirBand) {
  const ZDDatabase db = DatabaseAtPrecision(21);
  struct Case {
    float longitude;
    float latitude;
    std::string text;
  };
  // 7.5 degrees is 43690.67 units, truncated to 43690, exactly the first unit of band 1.
  const std::vector<Case> cases = {
      {0, 0, "\"Etc/GMT\""},         {7.5f, 0, "\"Etc/GMT-1\""}, {-7.5f, 0, "\"Etc/GMT+1\""},
      {22.5f, 0, "\"Etc/GMT-2\""},   {180, 0, "\"Etc/GMT-12\""}, {-180, 0, "\"Etc/GMT+12\""},
      {180.001f, 0, kError},         {-180.001f, 0, kError},     {100, 90, "\"Etc/GMT-7\""},
      {100, -90, "\"Etc/GMT-7\""},   {0, 90.0001f, kError},      {100, -90.0001f, kError},
      {-97.5f, 45, "\"Etc/GMT+7\""},  // a band boundary belongs to the band farther out
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Etc(db, c.longitude, c.latitude), c.text) << c.longitude << ", " << c.latitude;
  }
}

// Every band edge, from the rule: east band N starts at floor((2N-1) 2^20 / 24)
// and ends one unit before the next; band 12 ends at 2^20; west mirrors east.
TEST(EtcArea, BandEdgesFollowTheRule) {
  const ZDDatabase db = DatabaseAtPrecision(21);
  // LongitudeFor defaults to precision 21, so db must have the same precision for the units to
  // survive the trip through degrees.
  auto textAt = [&](int32_t lonF) { return Etc(db, zdtest::LongitudeFor(lonF), 0); };
  for (int n = 1; n <= 12; ++n) {
    // The operands are positive, so the division floors: n = 1 gives 43690 and n = 12 gives
    // 1004885. Band 12 ends at 1048576, which makes it about half as wide as the others.
    const int32_t start = static_cast<int32_t>((2 * n - 1) * int64_t{1 << 20} / 24);
    SCOPED_TRACE(n);
    EXPECT_EQ(textAt(start - 1), BandText(n - 1));
    EXPECT_EQ(textAt(start), BandText(n));
    EXPECT_EQ(textAt(-(start - 1)), BandText(-(n - 1)));
    EXPECT_EQ(textAt(-start), BandText(-n));
  }
  EXPECT_EQ(textAt(1 << 20), BandText(12));
  EXPECT_EQ(textAt((1 << 20) + 1), kError);
  EXPECT_EQ(textAt(-(1 << 20)), BandText(-12));
  EXPECT_EQ(textAt(-(1 << 20) - 1), kError);
}

TEST(EtcArea, LatitudeLimitIsInUnits) {
  const ZDDatabase db = DatabaseAtPrecision(21);
  for (const auto& [latF, text] :
       std::vector<std::pair<int32_t, std::string>>{{1 << 20, "\"Etc/GMT\""},
                                                    {-(1 << 20), "\"Etc/GMT\""},
                                                    {(1 << 20) + 1, kError},
                                                    {-(1 << 20) - 1, kError}}) {
    EXPECT_EQ(Etc(db, 0, zdtest::LatitudeFor(latF)), text) << latF;
  }
}

// The bands are fixed units: at a finer precision the same degrees give more
// units, so 10 degrees east lands in a farther band.
TEST(EtcArea, BandsDoNotFollowThePrecision) {
  const ZDDatabase fine = DatabaseAtPrecision(22);
  EXPECT_EQ(Etc(fine, 10, 0), "\"Etc/GMT-1\"");  // 116508 units
  // At precision 21, 20 degrees is 116508 units, in band 1; the doubled count here passes 218453,
  // where band 3 starts.
  EXPECT_EQ(Etc(fine, 20, 0), "\"Etc/GMT-3\"");  // 233016 units
  EXPECT_EQ(Etc(fine, 0, 50), kError);           // latF above 2^20
}

TEST(EtcArea, NonFiniteInputIsDefined) {
  const ZDDatabase db = DatabaseAtPrecision(21);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN converts to unit 0 on both axes and so gets the middle band, while infinities saturate far
  // beyond 2^20.
  EXPECT_EQ(Etc(db, nan, nan), "\"Etc/GMT\"");
  EXPECT_EQ(Etc(db, inf, 0), kError);
  EXPECT_EQ(Etc(db, -inf, 0), kError);
  EXPECT_EQ(Etc(db, 0, inf), kError);
}

TEST(ZoneDbUnits, ConversionTruncatesAndSaturates) {
  const float scale = ZDScale(21);
  EXPECT_EQ(scale, 1048576.0f);
  EXPECT_EQ(ZDLatitudeToUnits(45, scale), 524288);
  EXPECT_EQ(ZDLatitudeToUnits(-45, scale), -524288);
  EXPECT_EQ(ZDLongitudeToUnits(7.5f, scale), 43690);    // 43690.67 truncated
  EXPECT_EQ(ZDLongitudeToUnits(-7.5f, scale), -43690);  // toward zero
  EXPECT_EQ(ZDLongitudeToUnits(180.001f, scale), (1 << 20) + 5);
  EXPECT_EQ(ZDLatitudeToUnits(90.0001f, scale), (1 << 20) + 1);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(ZDSaturateToInt32(nan), 0);
  EXPECT_EQ(ZDSaturateToInt32(inf), INT32_MAX);
  EXPECT_EQ(ZDSaturateToInt32(-inf), INT32_MIN);
  // 2^31 is one past INT32_MAX, where a plain cast would be undefined; -2^31 fits exactly.
  EXPECT_EQ(ZDSaturateToInt32(2147483648.0f), INT32_MAX);
  EXPECT_EQ(ZDSaturateToInt32(-2147483648.0f), INT32_MIN);
  EXPECT_EQ(ZDSaturateToInt32(2147483520.0f), 2147483520);  // largest float below 2^31
  EXPECT_EQ(ZDSaturateToInt32(-1.9f), -1);
  EXPECT_EQ(ZDSaturateToInt64(nan), 0);
  EXPECT_EQ(ZDSaturateToInt64(1e30f), INT64_MAX);
  EXPECT_EQ(ZDSaturateToInt64(-1e30f), INT64_MIN);
  EXPECT_EQ(ZDSaturateToInt64(-3.5f), -3);
}

}  // namespace
