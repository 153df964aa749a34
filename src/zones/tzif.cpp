/*
 * Parses TZif bytes into a Zone and answers which UTC offset holds at an instant. Parse reads a
 * header and its data block; from version 2 on it skips the first block, with its 32-bit times,
 * reads a second one with 64-bit times, and hands the footer's TZ string to ParseRule.
 * Zone::OffsetAt searches the transitions and turns to the footer rule after the last of them. The
 * lookup indexes its tables without checks of its own, relying on what readBlock verified.
 */
#include "zones/tzif.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "zones/civil_time.h"

namespace parley::tzif {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// The Gregorian calendar, weekdays included, repeats every 400 years.
constexpr std::int64_t kSecondsPer400Years = 146097 * kSecondsPerDay;

// Days from 1970-01-01 to the day of year `y` that `date` names.
std::int64_t ruleDay(std::int64_t y, const RuleDate& date) {
  switch (date.kind) {
    case RuleDate::Kind::kJulian: {
      // This form never counts 29 February: J60 is 1 March in every year. In a leap year it
      // becomes 60 days after 1 January, 31 + 29.
      int doy = date.day - 1;
      if (IsLeapYear(y) && date.day >= 60) ++doy;
      return DaysFromCivil(y, 1, 1) + doy;
    }
    case RuleDate::Kind::kDayOfYear:
      // The zero-based form does count 29 February: day 59 is 29 February in a leap year and 1
      // March otherwise.
      return DaysFromCivil(y, 1, 1) + date.day;
    case RuleDate::Kind::kMonthWeekDay:
      break;
  }
  const std::int64_t first = DaysFromCivil(y, date.month, 1);
  // 1970-01-01 was a Thursday (4).
  const int first_weekday = static_cast<int>(((first + 4) % 7 + 7) % 7);
  // For M3.2.0 in 2024, 1 March is a Friday (5), so the day is 1 + 2 + 7 = 10.
  int day = 1 + (date.day - first_weekday + 7) % 7 + 7 * (date.week - 1);
  // Week 5 means the last such weekday, so a day past the month's end steps back: M10.5.0 in 2024
  // gives 34, then 27.
  const int month_days = DaysInMonth(y, date.month);
  while (day > month_days) day -= 7;
  return first + day - 1;
}

// A cursor over a POSIX TZ string.
class RuleParser {
 public:
  // The parser views the text without copying it, so the text must outlive it. A failed method may
  // leave the cursor moved; ParseRule gives up at the first failure and never backs up.
  explicit RuleParser(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool Consume(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // A zone name: three or more letters, or <...> of three or more letters,
  // digits, '+' and '-'.
  bool Name(std::string* name) {
    const std::size_t begin = pos_;
    if (Consume('<')) {
      while (pos_ < text_.size() && isQuotedNameChar(text_[pos_])) ++pos_;
      // The opening bracket is left out: in <+03> the cursor stands 4 past the start, and the
      // length is 3.
      const std::size_t length = pos_ - begin - 1;
      if (length < 3 || !Consume('>')) return false;
      name->assign(text_.substr(begin + 1, length));
      return true;
    }
    while (pos_ < text_.size() && isAlpha(text_[pos_])) ++pos_;
    if (pos_ - begin < 3) return false;
    name->assign(text_.substr(begin, pos_ - begin));
    return true;
  }

  // [+-]h[h][:mm[:ss]] with at most `max_hours`; yields signed seconds.
  bool Time(int max_hours, std::int32_t* seconds) {
    bool negative = false;
    if (Consume('-')) {
      negative = true;
    } else {
      Consume('+');
    }
    int hours = 0;
    if (!Number(max_hours >= 100 ? 3 : 2, &hours) || hours > max_hours) {
      return false;
    }
    int minutes = 0;
    int secs = 0;
    if (Consume(':')) {
      if (!Number(2, &minutes) || minutes > 59) return false;
      if (Consume(':')) {
        if (!Number(2, &secs) || secs > 59) return false;
      }
    }
    // The sign is applied to the sum, so -3:30 is -12600 seconds and not -3 hours plus 30 minutes.
    const std::int32_t total = hours * 3600 + minutes * 60 + secs;
    *seconds = negative ? -total : total;
    return true;
  }

  // Jn, n or Mm.w.d, then an optional /time.
  bool Date(RuleDate* date) {
    int value = 0;
    if (Consume('J')) {
      if (!Number(3, &value) || value < 1 || value > 365) return false;
      date->kind = RuleDate::Kind::kJulian;
      date->day = value;
    } else if (Consume('M')) {
      int week = 0;
      int day = 0;
      if (!Number(2, &value) || value < 1 || value > 12) return false;
      if (!Consume('.') || !Number(1, &week) || week < 1 || week > 5) {
        return false;
      }
      if (!Consume('.') || !Number(1, &day) || day > 6) return false;
      date->kind = RuleDate::Kind::kMonthWeekDay;
      date->month = value;
      date->week = week;
      date->day = day;
    } else {
      if (!Number(3, &value) || value > 365) return false;
      date->kind = RuleDate::Kind::kDayOfYear;
      date->day = value;
    }
    // A change without /time happens at 02:00. The time may be negative or exceed a day: /-1 means
    // 23:00 on the day before.
    date->time = 2 * 3600;
    if (Consume('/')) return Time(167, &date->time);
    return true;
  }

 private:
  static bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isQuotedNameChar(char c) {
    return isAlpha(c) || isDigit(c) || c == '+' || c == '-';
  }

  // One to `max_digits` decimal digits.
  bool Number(int max_digits, int* value) {
    // Digits beyond the limit stay unread for the next step. The callers ask for at most three, so
    // the value cannot overflow.
    int digits = 0;
    int v = 0;
    while (digits < max_digits && pos_ < text_.size() && isDigit(text_[pos_])) {
      v = v * 10 + (text_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    if (digits == 0) return false;
    *value = v;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// A bounds-checked big-endian reader over the file bytes.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  // The subtraction is unsigned, so the position must not pass the end; Skip therefore compares
  // before it moves.
  std::uint64_t Remaining() const { return bytes_.size() - pos_; }
  std::size_t Position() const { return pos_; }
  bool Skip(std::uint64_t n) {
    if (n > Remaining()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  // The callers check Remaining() for a whole block before reading it.
  std::uint8_t U8() { return static_cast<std::uint8_t>(bytes_[pos_++]); }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | U8();
    return v;
  }
  std::uint64_t U64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | U8();
    return v;
  }
  std::int64_t Time(int size) {
    // The cast to a signed 32-bit value comes before widening, so 0xFFFFFFFF becomes -1 and not
    // 4294967295.
    if (size == 4) return static_cast<std::int32_t>(U32());
    return static_cast<std::int64_t>(U64());
  }
  std::string_view Bytes(std::size_t n) {
    std::string_view v = bytes_.substr(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

struct Header {
  int version = 0;
  std::uint32_t isutcnt = 0;
  std::uint32_t isstdcnt = 0;
  std::uint32_t leapcnt = 0;
  std::uint32_t timecnt = 0;
  std::uint32_t typecnt = 0;
  std::uint32_t charcnt = 0;
};

// Magic, version, reserved bytes and six counts: 4 + 1 + 15 + 24 = 44.
constexpr std::size_t kHeaderSize = 44;

std::optional<Header> readHeader(ByteReader* in) {
  if (in->Remaining() < kHeaderSize) return std::nullopt;
  if (in->Bytes(4) != "TZif") return std::nullopt;
  Header h;
  // Version 1 is marked by a zero byte, the later ones by an ASCII digit.
  switch (in->U8()) {
    case 0:
      h.version = 1;
      break;
    case '2':
      h.version = 2;
      break;
    case '3':
      h.version = 3;
      break;
    default:
      return std::nullopt;
  }
  // The length check above covers the whole header, so this skip cannot fail. The counts must then
  // be read in exactly this order.
  in->Skip(15);
  h.isutcnt = in->U32();
  h.isstdcnt = in->U32();
  h.leapcnt = in->U32();
  h.timecnt = in->U32();
  h.typecnt = in->U32();
  h.charcnt = in->U32();
  return h;
}

// Size of the data block after `h`; the 32-bit counts cannot overflow it.
std::uint64_t blockSize(const Header& h, int time_size) {
  // A transition takes a time and a one-byte type index, a leap second a time and a 4-byte
  // correction. With 4-byte times, one transition, one type and 4 name bytes make 5 + 6 + 4 = 15.
  return std::uint64_t{h.timecnt} * (time_size + 1) +
         std::uint64_t{h.typecnt} * 6 + h.charcnt +
         std::uint64_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

bool readIndicators(ByteReader* in, std::uint32_t count,
                    std::vector<bool>* out) {
  // readBlock has checked that the count is 0 or the number of types, so the list ends up empty or
  // with one flag per type.
  out->reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t v = in->U8();
    if (v > 1) return false;
    out->push_back(v == 1);
  }
  return true;
}

bool readBlock(ByteReader* in, const Header& h, int time_size, Zone* zone) {
  // Transitions name their type in one byte, so more than 256 types could not be reached.
  if (h.typecnt < 1 || h.typecnt > 256 || h.charcnt < 1) return false;
  if (h.isutcnt != 0 && h.isutcnt != h.typecnt) return false;
  if (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) return false;
  // This one check lets the reads below go without their own. It stands before the reserves, so a
  // count too large for the file never sizes an allocation.
  if (blockSize(h, time_size) > in->Remaining()) return false;

  zone->transition_times.reserve(h.timecnt);
  for (std::uint32_t i = 0; i < h.timecnt; ++i) {
    const std::int64_t t = in->Time(time_size);
    // Zone::OffsetAt searches these times by bisection, which needs them in rising order.
    if (i > 0 && t <= zone->transition_times.back()) return false;
    zone->transition_times.push_back(t);
  }
  zone->transition_types.reserve(h.timecnt);
  for (std::uint32_t i = 0; i < h.timecnt; ++i) {
    const std::uint8_t type = in->U8();
    // Zone::OffsetAt uses this value as an index into the types without checking it again.
    if (type >= h.typecnt) return false;
    zone->transition_types.push_back(type);
  }
  zone->types.reserve(h.typecnt);
  for (std::uint32_t i = 0; i < h.typecnt; ++i) {
    LocalTimeType type;
    type.utoff = static_cast<std::int32_t>(in->U32());
    const std::uint8_t isdst = in->U8();
    type.abbr_index = in->U8();
    // The smallest 32-bit value is refused as an offset; negating it would overflow.
    if (type.utoff == std::numeric_limits<std::int32_t>::min() || isdst > 1 ||
        type.abbr_index >= h.charcnt) {
      return false;
    }
    type.isdst = isdst == 1;
    zone->types.push_back(type);
  }
  zone->abbreviations.assign(in->Bytes(h.charcnt));
  for (const LocalTimeType& type : zone->types) {
    // Each name must end with a NUL inside the table. An index may point into the middle of a
    // name: in LMT, NUL, EST, NUL, index 4 gives EST and index 5 gives ST.
    if (zone->abbreviations.find('\0', type.abbr_index) == std::string::npos) {
      return false;
    }
  }
  // Leap seconds are checked and kept, but the offset lookups do not use them.
  zone->leap_seconds.reserve(h.leapcnt);
  for (std::uint32_t i = 0; i < h.leapcnt; ++i) {
    LeapSecond leap;
    leap.occurrence = in->Time(time_size);
    leap.correction = static_cast<std::int32_t>(in->U32());
    if (i > 0 && leap.occurrence <= zone->leap_seconds.back().occurrence) {
      return false;
    }
    zone->leap_seconds.push_back(leap);
  }
  return readIndicators(in, h.isstdcnt, &zone->std_indicators) &&
         readIndicators(in, h.isutcnt, &zone->ut_indicators);
}

}  // namespace

// Finds the latest change at or before the instant: if it is a start, daylight time holds; if it
// is an end, or none is found, standard time does.
std::int32_t Rule::OffsetAt(std::int64_t unix_seconds) const {
  if (!has_dst) return std_utoff;
  // Move the instant into 1970-2370: the same place in the 400-year cycle.
  std::int64_t t = unix_seconds % kSecondsPer400Years;
  // The remainder of a negative time is negative; -1 becomes the last second of 2369.
  if (t < 0) t += kSecondsPer400Years;
  const std::int64_t year = CivilFromDays(t / kSecondsPerDay).year;
  // Rule times reach up to a week into a neighbouring year, so the last
  // change before t is among those of the years around it.
  bool found = false;
  std::int64_t best_time = 0;
  bool best_is_start = false;
  for (std::int64_t y = year - 2; y <= year + 1; ++y) {
    // Rule times are local, so each subtracts the offset in force just before the change: standard
    // for the start, daylight for the end. With EST5EDT, 02:00 is 07:00 UTC at the start and 06:00
    // UTC at the end.
    const std::int64_t start_at =
        ruleDay(y, start) * kSecondsPerDay + start.time - std_utoff;
    const std::int64_t end_at =
        ruleDay(y, end) * kSecondsPerDay + end.time - dst_utoff;
    // On a tie the start wins: a rule that ends where it starts again keeps
    // daylight time all year.
    if (end_at <= t && (!found || end_at > best_time)) {
      found = true;
      best_time = end_at;
      best_is_start = false;
    }
    if (start_at <= t && (!found || start_at >= best_time)) {
      found = true;
      best_time = start_at;
      best_is_start = true;
    }
  }
  return found && best_is_start ? dst_utoff : std_utoff;
}

std::optional<Rule> ParseRule(std::string_view text) {
  RuleParser p(text);
  Rule rule;
  std::int32_t posix_offset = 0;
  if (!p.Name(&rule.std_name) || !p.Time(24, &posix_offset)) {
    return std::nullopt;
  }
  // POSIX counts offsets west of Greenwich as positive, so the sign turns: EST5 gives -18000
  // seconds.
  rule.std_utoff = -posix_offset;
  if (p.AtEnd()) return rule;
  if (!p.Name(&rule.dst_name)) return std::nullopt;
  rule.has_dst = true;
  // Daylight time is one hour ahead unless an offset follows its name: EST5EDT gives -14400.
  rule.dst_utoff = rule.std_utoff + 3600;
  if (!p.AtEnd() && !p.Peek(',')) {
    if (!p.Time(24, &posix_offset)) return std::nullopt;
    rule.dst_utoff = -posix_offset;
  }
  if (p.AtEnd()) {
    // Without dates the rule is taken as M3.2.0 to M11.1.0, both at 02:00: second Sunday of March
    // to first Sunday of November.
    rule.start = RuleDate{RuleDate::Kind::kMonthWeekDay, 0, 2, 3, 2 * 3600};
    rule.end = RuleDate{RuleDate::Kind::kMonthWeekDay, 0, 1, 11, 2 * 3600};
    return rule;
  }
  if (!p.Consume(',') || !p.Date(&rule.start) || !p.Consume(',') ||
      !p.Date(&rule.end) || !p.AtEnd()) {
    return std::nullopt;
  }
  return rule;
}

std::int32_t Zone::OffsetAt(std::int64_t unix_seconds) const {
  if (types.empty()) return 0;
  // A file without transitions is described by its footer rule, if any.
  if (transition_times.empty()) {
    return footer ? footer->OffsetAt(unix_seconds) : types.front().utoff;
  }
  // Before the first transition the file's first type holds.
  if (unix_seconds < transition_times.front()) return types.front().utoff;
  // This finds the first transition after the instant, and the one before it is in force. With
  // times 10, 20, 30 and the instant 20 it points at 30, and the index is 1.
  const auto it = std::upper_bound(transition_times.begin(),
                                   transition_times.end(), unix_seconds);
  // At the very second of the last transition its recorded type still counts; the rule takes over
  // after it. Without a rule the last type holds on.
  if (it == transition_times.end() && footer &&
      unix_seconds > transition_times.back()) {
    return footer->OffsetAt(unix_seconds);
  }
  // An instant before the first transition has already returned, so the subtraction cannot go
  // below zero.
  const std::size_t index = (it - transition_times.begin()) - 1;
  return types[transition_types[index]].utoff;
}

std::optional<Zone> Parse(std::string_view bytes) {
  ByteReader in(bytes);
  const std::optional<Header> first = readHeader(&in);
  if (!first) return std::nullopt;
  Zone zone;
  zone.version = first->version;
  if (first->version == 1) {
    if (!readBlock(&in, *first, 4, &zone)) return std::nullopt;
    return zone;
  }
  // The first block's contents are not examined; only its counts are used, to find where the
  // second header begins.
  if (!in.Skip(blockSize(*first, 4))) return std::nullopt;
  const std::optional<Header> second = readHeader(&in);
  if (!second || second->version != first->version) return std::nullopt;
  if (!readBlock(&in, *second, 8, &zone)) return std::nullopt;

  // The footer: a TZ string between two line feeds, possibly empty.
  if (in.Remaining() < 2 || in.U8() != '\n') return std::nullopt;
  const std::string_view rest = bytes.substr(in.Position());
  const std::size_t newline = rest.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const std::string_view tz = rest.substr(0, newline);
  // An empty string leaves the footer unset, while a malformed one fails the whole parse.
  if (!tz.empty()) {
    zone.footer = ParseRule(tz);
    if (!zone.footer) return std::nullopt;
  }
  return zone;
}

}  // namespace parley::tzif
