// Timestamp localisation: resolving a zone name to a zone, and showing a
// stored UTC timestamp text ("YYYY-MM-DD HH:MM:SS") as local time there.
#ifndef PARLEY_STORE_TIMEZONE_H_
#define PARLEY_STORE_TIMEZONE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/tzif.h"

namespace parley {

// A resolved time zone: answers the UTC offset in force at any instant. A
// default-constructed Zone is the fallback zone "UTC" with offset 0. A small
// value that shares its immutable zone data; copies are cheap, and const
// operations may run from any thread at once.
class Zone {
 public:
  // The fallback zone "UTC".
  Zone();
  // A zone with the rules of a parsed zone file. REQUIRES: data != nullptr.
  Zone(std::string name, std::shared_ptr<const tzif::Zone> data);
  // A zone that follows a POSIX TZ rule alone.
  Zone(std::string name, tzif::Rule rule);

  // The name this zone was resolved from; "UTC" for the fallback zone.
  const std::string& name() const { return name_; }

  // Yields the offset of local time from UTC in seconds at `unix_seconds`.
  // Defined for every int64 value.
  std::int32_t OffsetAt(std::int64_t unix_seconds) const;

 private:
  std::string name_;
  std::shared_ptr<const tzif::Zone> data_;  // null: rule_ or UTC
  std::shared_ptr<const tzif::Rule> rule_;  // null: data_ or UTC
};

// Yields the zone named `name`, or the fallback zone "UTC" when the name
// cannot be resolved; never fails. In order: "" and "UTC" give UTC; "Local"
// gives the process's zone (TZ unset: /etc/localtime; TZ empty: UTC; TZ an
// absolute path, with or without a leading ':': that file; TZ a zone name,
// with or without ':': that zone, looked up as below; otherwise TZ as a POSIX
// TZ string; UTC when none of these yields a zone). A name containing ".." or
// starting with '/' or '\' is not found. Any other name is a relative file
// name tried in $ZONEINFO when set and not empty (a directory, or a zip
// archive of stored entries when the value ends in ".zip"), then in
// /usr/share/zoneinfo/, /usr/share/lib/zoneinfo/, /usr/lib/locale/TZ/ and
// /etc/zoneinfo; a source where the file is missing, unreadable, larger than
// 1 MiB or no valid TZif data is passed over.
// Parsed files are kept between calls and checked against the file's
// identity, size and times on every call, so a changed file shows at once.
// Thread-safe, but reads TZ and ZONEINFO at each call: the environment must
// not be changed while another thread calls this.
Zone TimezoneToLocation(std::string_view name);

// Yields the local time in `zone`, as "YYYY-MM-DD HH:MM:SS", of the UTC
// timestamp text `timestamp`. A text that is not exactly that form with a
// valid date and time stands for 0001-01-01 00:00:00 UTC. Years outside
// 0000-9999 are written with more digits or a leading '-'. Never fails and
// allocates only the result; thread-safe.
std::string TimeStringInZone(std::string_view timestamp, const Zone& zone);

// TimeStringInZone(timestamp, TimezoneToLocation(zone_name)).
std::string TimeStringToTimeInLocation(std::string_view timestamp,
                                       std::string_view zone_name);

}  // namespace parley

#endif  // PARLEY_STORE_TIMEZONE_H_
