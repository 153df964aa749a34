/*
 * Parses a UTC timestamp text into Unix seconds, adds the zone's offset at that instant, and
 * formats the sum as if it were UTC, which gives the local clock reading.
 */
#include "zones/timestamp.h"

#include <cstdint>
#include <optional>

#include "zones/civil_time.h"

namespace parley {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// 0001-01-01 00:00:00 UTC, standing for an unreadable timestamp text.
constexpr std::int64_t kZeroTime = -62135596800;

// Reads `digits` decimal digits at `text[pos]`; -1 when one is no digit.
int readDigits(std::string_view text, std::size_t pos, int digits) {
  int v = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The Unix time of a UTC timestamp text, or nullopt when it is malformed.
std::optional<std::int64_t> parseTimestamp(std::string_view text) {
  // The length is tested first, so the indexing here and in readDigits stays within the text.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' ||
      text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const int year = readDigits(text, 0, 4);
  const int month = readDigits(text, 5, 2);
  const int day = readDigits(text, 8, 2);
  const int hour = readDigits(text, 11, 2);
  const int minute = readDigits(text, 14, 2);
  const int second = readDigits(text, 17, 2);
  // The lower bounds also catch the -1 that readDigits yields for a field with a non-digit.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  // DaysInMonth indexes a table by month, so the month must have been checked before. 2023-02-29
  // fails here, 2024-02-29 passes.
  if (day > DaysInMonth(year, month)) return std::nullopt;
  return DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
         minute * 60 + second;
}

char* writePadded(char* out, std::int64_t value, int width) {
  // Digits come out lowest first and are then written backwards: 7 at width 2 becomes 07. The
  // value must not be negative.
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

std::string formatTimestamp(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / kSecondsPerDay;
  std::int64_t secs = unix_seconds % kSecondsPerDay;
  // Division truncates towards zero, so a time before 1970 borrows a day: -1 becomes day -1,
  // second 86399.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  const CivilDate date = CivilFromDays(days);
  char buffer[48];
  char* out = buffer;
  std::int64_t year = date.year;
  if (year < 0) {
    *out++ = '-';
    year = -year;
  }
  out = writePadded(out, year, 4);
  *out++ = '-';
  out = writePadded(out, date.month, 2);
  *out++ = '-';
  out = writePadded(out, date.day, 2);
  *out++ = ' ';
  out = writePadded(out, secs / 3600, 2);
  *out++ = ':';
  out = writePadded(out, secs / 60 % 60, 2);
  *out++ = ':';
  out = writePadded(out, secs % 60, 2);
  return std::string(buffer, out);
}

}  // namespace

std::string TimeStringToTimeInLocation(std::string_view timestamp,
                                       const Zone& location) {
  const std::int64_t utc = parseTimestamp(timestamp).value_or(kZeroTime);
  return formatTimestamp(utc + location.OffsetAt(utc));
}

}  // namespace parley
