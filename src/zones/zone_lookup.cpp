/*
 * Resolves a zone name by trying sources in turn until one yields valid data, and falls back to
 * UTC. Fixed names are settled first, the process's own zone comes from the environment, and other
 * names go through findZoneData. That function also serves a TZ value that is a relative name, so
 * both obey the same refusals and source order.
 */
#include "zones/zone_lookup.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace parley {

namespace {

const char* const kZoneDirectories[] = {
    "/usr/share/zoneinfo/",
    "/usr/share/lib/zoneinfo/",
    "/usr/lib/locale/TZ/",
    "/etc/zoneinfo",
};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// The zone data of the relative zone name `name` from the first source that
// holds valid data for it; null when none does or the name is refused.
std::shared_ptr<const tzif::Zone> findZoneData(std::string_view name,
                                               ZoneCache& zones) {
  // The name is appended to a directory, so parts that could climb out of it are refused, even a
  // harmless "a..b". A NUL would cut the path short where it is used as a C string.
  if (name.empty() || name.find("..") != std::string_view::npos ||
      name.front() == '/' || name.front() == '\\' ||
      name.find('\0') != std::string_view::npos) {
    return nullptr;
  }
  const char* zoneinfo = std::getenv("ZONEINFO");
  if (zoneinfo != nullptr && zoneinfo[0] != '\0') {
    const std::string source = zoneinfo;
    std::shared_ptr<const tzif::Zone> zone;
    if (endsWith(source, ".zip")) {
      zone = zones.ZipEntry(source, name);
    } else {
      std::string path = source;
      path.push_back('/');
      path.append(name);
      zone = zones.ZoneFile(path);
    }
    // A null here falls through to the system directories, so ZONEINFO adds a first source and
    // does not replace the others.
    if (zone) return zone;
  }
  for (const char* directory : kZoneDirectories) {
    std::string path = directory;
    // The last directory in the list has no trailing slash.
    if (path.back() != '/') path.push_back('/');
    path.append(name);
    if (std::shared_ptr<const tzif::Zone> zone = zones.ZoneFile(path)) {
      return zone;
    }
  }
  return nullptr;
}

// The process's own zone, from TZ or /etc/localtime.
Zone localZone(ZoneCache& zones) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    if (std::shared_ptr<const tzif::Zone> zone =
            zones.ZoneFile("/etc/localtime")) {
      return Zone("Local", std::move(zone));
    }
    return Zone();
  }
  std::string_view value = tz;
  if (!value.empty() && value.front() == ':') value.remove_prefix(1);
  if (value.empty()) return Zone();
  // Absolute paths are handled here because findZoneData refuses them. A failure ends in UTC
  // without trying the text as a rule.
  if (value.front() == '/') {
    if (value.find('\0') == std::string_view::npos) {
      if (std::shared_ptr<const tzif::Zone> zone =
              zones.ZoneFile(std::string(value))) {
        return Zone("Local", std::move(zone));
      }
    }
    return Zone();
  }
  // Files come before rules: "EST5EDT" is valid as both, and the file wins where one exists.
  if (std::shared_ptr<const tzif::Zone> zone = findZoneData(value, zones)) {
    return Zone("Local", std::move(zone));
  }
  if (std::optional<tzif::Rule> rule = tzif::ParseRule(value)) {
    return Zone("Local", std::move(*rule));
  }
  return Zone();
}

}  // namespace

Zone TimezoneToLocation(std::string_view name, ZoneCache& zones) {
  // Settled before any look-up, so a zone file called "UTC" or "Local" is not consulted for these
  // names.
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return localZone(zones);
  if (std::shared_ptr<const tzif::Zone> zone = findZoneData(name, zones)) {
    return Zone(std::string(name), std::move(zone));
  }
  return Zone();
}

}  // namespace parley
