// Timestamp texts ("YYYY-MM-DD HH:MM:SS", no zone mark): the store's UTC
// times, shown as local times of a Zone.
#ifndef PARLEY_ZONES_TIMESTAMP_H_
#define PARLEY_ZONES_TIMESTAMP_H_

#include <string>
#include <string_view>

#include "zones/zone.h"

namespace parley {

// Yields the local time in `location`, as "YYYY-MM-DD HH:MM:SS", of the UTC
// timestamp text `timestamp`. A text that is not exactly that form with a
// valid date and time stands for 0001-01-01 00:00:00 UTC. Years outside
// 0000-9999 are written with more digits or a leading '-'. Never fails and
// allocates only the result; thread-safe.
std::string TimeStringToTimeInLocation(std::string_view timestamp,
                                       const Zone& location);

}  // namespace parley

#endif  // PARLEY_ZONES_TIMESTAMP_H_
