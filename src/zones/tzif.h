// TZif zone data (RFC 8536, versions 1 to 3): a parser from the bytes of one
// zone file to the rules it holds, and the rules' UTC offset at an instant.
// No file is opened here; zone_lookup.h finds the files and zone_cache.h
// reads them.
#ifndef PARLEY_ZONES_TZIF_H_
#define PARLEY_ZONES_TZIF_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parley::tzif {

// One local time type of a zone file.
struct LocalTimeType {
  std::int32_t utoff = 0;  // seconds east of UTC
  bool isdst = false;
  std::uint8_t abbr_index =
      0;  // into Zone::abbreviations, NUL-terminated there
};

// One leap-second record. Kept for completeness: offsets ignore leap seconds.
struct LeapSecond {
  std::int64_t occurrence = 0;
  std::int32_t correction = 0;
};

// The day of a POSIX TZ rule on which a change happens, and the local time
// of day of the change in seconds (may be negative or beyond one day).
struct RuleDate {
  enum class Kind {
    kJulian,        // Jn: n is 1 to 365 and Feb 29 is never counted
    kDayOfYear,     // n: n is 0 to 365, zero-based, Feb 29 counted
    kMonthWeekDay,  // Mm.w.d: weekday d (0 = Sunday) of week w (5 = last)
  };
  Kind kind = Kind::kMonthWeekDay;
  int day = 0;    // n for kJulian and kDayOfYear, d for kMonthWeekDay
  int week = 0;   // w, kMonthWeekDay only
  int month = 0;  // m, kMonthWeekDay only
  std::int32_t time = 2 * 3600;
};

// A POSIX TZ rule such as "EST5EDT,M3.2.0,M11.1.0" or "<+0530>-5:30". Offsets
// are stored east of UTC (the opposite sign of the text). A plain value;
// const operations may run from any thread at once.
struct Rule {
  std::string std_name;
  std::int32_t std_utoff = 0;
  bool has_dst = false;
  std::string dst_name;
  std::int32_t dst_utoff = 0;
  RuleDate start;  // in standard time
  RuleDate end;    // in daylight time

  // Yields the UTC offset in seconds in force at `unix_seconds`. Defined for
  // every int64 value (the rule repeats every 400 years).
  std::int32_t OffsetAt(std::int64_t unix_seconds) const;
};

// Parses a POSIX TZ string in every form a TZif footer may hold, version 3
// rule times (hours -167 to 167) included. A daylight name without rules
// changes on "M3.2.0,M11.1.0". Yields nullopt for a malformed or empty text
// or for text after the rule.
[[nodiscard]] std::optional<Rule> ParseRule(std::string_view text);

// The rules of one zone file. A plain value, immutable once parsed; const
// operations may run from any thread at once.
struct Zone {
  int version = 1;                             // 1, 2 or 3
  std::vector<std::int64_t> transition_times;  // strictly ascending
  std::vector<std::uint8_t> transition_types;  // each < types.size()
  std::vector<LocalTimeType> types;            // never empty
  std::string abbreviations;                   // the designations
  std::vector<LeapSecond> leap_seconds;
  std::vector<bool> std_indicators;  // empty or one per type
  std::vector<bool> ut_indicators;   // empty or one per type
  std::optional<Rule> footer;        // absent for version 1 or an empty footer

  // Yields the UTC offset in seconds in force at `unix_seconds`: type 0
  // before the first transition, the type of the last transition at or
  // before the instant, and after the last transition the footer rule when
  // there is one. A file without transitions is its footer rule, or type 0
  // when it has none.
  std::int32_t OffsetAt(std::int64_t unix_seconds) const;
};

// Parses the bytes of a TZif file. For version 2 and 3 the 64-bit data and
// the footer are used and the 32-bit data only skipped. Yields nullopt for
// data that are truncated, inconsistent (a count beyond the data, an index out
// of range, unsorted times, no local time type), of another version, or whose
// footer is no valid TZ string. Never reads outside `bytes`.
[[nodiscard]] std::optional<Zone> Parse(std::string_view bytes);

}  // namespace parley::tzif

#endif  // PARLEY_ZONES_TZIF_H_
