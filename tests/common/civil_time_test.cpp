// Calendar arithmetic of UTC dates.
#include "common/civil_time.h"

#include <gtest/gtest.h>

namespace tolvo::common {
namespace {

TEST(CivilTime, UnixFromDateAndBack) {
  EXPECT_EQ(unix_from_ymdhms(1970, 1, 1, 0, 0, 0), 0);
  // 2000 divides by 400, so it has a leap day: 10957 days to January 1 plus 59 gives 11016 ×
  // 86400.
  EXPECT_EQ(unix_from_ymdhms(2000, 2, 29, 0, 0, 0), 951782400);
  EXPECT_EQ(unix_from_ymdhms(1900, 2, 29, 0, 0, 0), std::nullopt);
  EXPECT_EQ(unix_from_ymdhms(1969, 12, 31, 23, 59, 59), std::nullopt);
  // Second 60 is accepted and rolls into the next minute, here across the year end.
  EXPECT_EQ(unix_from_ymdhms(2016, 12, 31, 23, 59, 60), unix_from_ymdhms(2017, 1, 1, 0, 0, 0));
  EXPECT_EQ(unix_from_ymdhms(2024, 4, 31, 0, 0, 0), std::nullopt);
  EXPECT_EQ(unix_from_ymdhms(2024, 13, 1, 0, 0, 0), std::nullopt);

  const CivilTime t = civil_from_unix(1706745599);
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 1u);
  EXPECT_EQ(t.day, 31u);
  EXPECT_EQ(t.hour, 23u);
  EXPECT_EQ(t.minute, 59u);
  EXPECT_EQ(t.second, 59u);
  // Negative input must not reach back into 1969.
  EXPECT_EQ(civil_from_unix(-5).year, 1970);
}

}  // namespace
}  // namespace tolvo::common
