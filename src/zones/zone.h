// Zone: a resolved time zone, which answers the UTC offset in force at any
// instant.
#ifndef PARLEY_ZONES_ZONE_H_
#define PARLEY_ZONES_ZONE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "zones/tzif.h"

namespace parley {

// A default-constructed Zone is the fallback zone "UTC" with offset 0. A
// small value that shares its immutable zone data; copies are cheap, and
// const operations may run from any thread at once.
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

  // The zone data or rule this zone answers from (null for the fallback
  // zone): two zones with the same rules answer the same offsets, and the
  // pointer keeps the rules, and so their address, alive.
  std::shared_ptr<const void> Rules() const {
    if (data_) return data_;
    return rule_;
  }

  // Yields the offset of local time from UTC in seconds at `unix_seconds`.
  // Defined for every int64 value.
  std::int32_t OffsetAt(std::int64_t unix_seconds) const;

 private:
  std::string name_;
  std::shared_ptr<const tzif::Zone> data_;  // null: rule_ or UTC
  std::shared_ptr<const tzif::Rule> rule_;  // null: data_ or UTC
};

}  // namespace parley

#endif  // PARLEY_ZONES_ZONE_H_
