// TimezoneToLocation: resolving a zone name to a Zone, with the order in
// which the sources of zone data are tried.
#ifndef PARLEY_ZONES_ZONE_LOOKUP_H_
#define PARLEY_ZONES_ZONE_LOOKUP_H_

#include <string_view>

#include "zones/zone.h"
#include "zones/zone_cache.h"

namespace parley {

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
// Files are read through `zones` (borrowed for the call), so a changed file
// shows at once. Thread-safe, but reads TZ and ZONEINFO at each call: the
// environment must not be changed while another thread calls this.
Zone TimezoneToLocation(std::string_view name, ZoneCache& zones);

}  // namespace parley

#endif  // PARLEY_ZONES_ZONE_LOOKUP_H_
