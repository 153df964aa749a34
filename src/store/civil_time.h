// DaysFromCivil: day counts of the proleptic Gregorian calendar, shared by
// the zone reader and the timestamp conversion.
#ifndef PARLEY_STORE_CIVIL_TIME_H_
#define PARLEY_STORE_CIVIL_TIME_H_

#include <cstdint>

namespace parley {

// Days from 1970-01-01 to y-m-d (m 1-12, d 1-31) of the proleptic Gregorian
// calendar. REQUIRES: |y| well below 2^40.
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace parley

#endif  // PARLEY_STORE_CIVIL_TIME_H_
