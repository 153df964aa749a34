// Fuzzes the zone file reader: any bytes parse or are refused without
// fault; a parsed zone keeps the promised shape and answers an offset at
// every instant, extreme ones included, and timestamps convert in it. The
// same bytes are also read as a POSIX TZ rule.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "zones/timestamp.h"
#include "zones/tzif.h"
#include "zones/zone.h"

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k400Years = 146097LL * 86400;

constexpr std::int64_t kInstants[] = {
    kMin, kMin + 1, -k400Years - 1, -1, 0, 1, 1710054000, 4102444800,
    kMax - k400Years, kMax - 1, kMax};

constexpr std::string_view kTimestamps[] = {
    "0000-01-01 00:00:00", "1970-01-01 00:00:00", "2024-03-10 07:00:00",
    "2024-11-03 06:00:00", "9999-12-31 23:59:59", "not a timestamp"};

// A local time text: [-]YYYY[Y...]-MM-DD HH:MM:SS.
bool LooksLikeTimestamp(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.size() < 19) return false;
  std::string_view tail = s.substr(s.size() - 15);
  return tail[0] == '-' && tail[3] == '-' && tail[6] == ' ' &&
         tail[9] == ':' && tail[12] == ':';
}

void CheckRule(const parley::tzif::Rule& rule) {
  for (std::int64_t t : kInstants) {
    const std::int32_t off = rule.OffsetAt(t);
    FUZZ_CHECK(off == rule.std_utoff || (rule.has_dst && off == rule.dst_utoff));
    if (t >= kMin + k400Years && t <= kMax - k400Years) {
      FUZZ_CHECK(rule.OffsetAt(t + k400Years) == off);
    }
  }
}

void CheckZone(const parley::tzif::Zone& zone) {
  FUZZ_CHECK(zone.version >= 1 && zone.version <= 3);
  FUZZ_CHECK(!zone.types.empty());
  FUZZ_CHECK(zone.transition_types.size() == zone.transition_times.size());
  for (std::size_t i = 0; i < zone.transition_times.size(); ++i) {
    if (i > 0) {
      FUZZ_CHECK(zone.transition_times[i - 1] < zone.transition_times[i]);
    }
    FUZZ_CHECK(zone.transition_types[i] < zone.types.size());
  }
  FUZZ_CHECK(zone.std_indicators.empty() ||
             zone.std_indicators.size() == zone.types.size());
  FUZZ_CHECK(zone.ut_indicators.empty() ||
             zone.ut_indicators.size() == zone.types.size());
  for (const auto& type : zone.types) {
    FUZZ_CHECK(type.abbr_index < zone.abbreviations.size());
  }
  if (zone.footer) CheckRule(*zone.footer);

  for (std::int64_t t : kInstants) {
    (void)zone.OffsetAt(t);
  }
  // At each of the first transitions the offset is that of its type.
  for (std::size_t i = 0; i < zone.transition_times.size() && i < 8; ++i) {
    const std::int64_t t = zone.transition_times[i];
    FUZZ_CHECK(zone.OffsetAt(t) == zone.types[zone.transition_types[i]].utoff);
    if (t > kMin) (void)zone.OffsetAt(t - 1);
    if (t < kMax) (void)zone.OffsetAt(t + 1);
  }
  // Type 0 before the first transition; with none, the footer rule, or
  // type 0 when there is no footer.
  const std::int32_t first = zone.types.front().utoff;
  if (zone.transition_times.empty()) {
    for (std::int64_t t : {std::int64_t{0}, kMax}) {
      FUZZ_CHECK(zone.OffsetAt(t) ==
                 (zone.footer ? zone.footer->OffsetAt(t) : first));
    }
  } else if (zone.transition_times.front() > kMin) {
    FUZZ_CHECK(zone.OffsetAt(zone.transition_times.front() - 1) == first);
    FUZZ_CHECK(zone.OffsetAt(kMin) == first);
  }
}

void CheckConversions(const parley::Zone& zone) {
  for (std::string_view ts : kTimestamps) {
    FUZZ_CHECK(LooksLikeTimestamp(parley::TimeStringToTimeInLocation(ts, zone)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::optional<parley::tzif::Zone> zone = parley::tzif::Parse(input);
  if (zone) {
    CheckZone(*zone);
    CheckConversions(parley::Zone(
        "fuzz", std::make_shared<const parley::tzif::Zone>(std::move(*zone))));
  }

  std::optional<parley::tzif::Rule> rule = parley::tzif::ParseRule(input);
  if (rule) {
    CheckRule(*rule);
    CheckConversions(parley::Zone("fuzz", std::move(*rule)));
  }

  // The bytes as a timestamp text, in UTC.
  FUZZ_CHECK(LooksLikeTimestamp(parley::TimeStringToTimeInLocation(input, parley::Zone())));
  return 0;
}
