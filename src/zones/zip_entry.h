// FindStoredZipEntry: the bytes of one entry of a zip archive held in
// memory, for zone data kept in an archive (ZONEINFO=....zip).
#ifndef PARLEY_ZONES_ZIP_ENTRY_H_
#define PARLEY_ZONES_ZIP_ENTRY_H_

#include <optional>
#include <string_view>

namespace parley {

// The bytes of the entry `name` of the zip archive `zip`, when it is stored
// without compression, unencrypted and its CRC-32 matches; nullopt
// otherwise (no such entry, a malformed archive). The result points into
// `zip`. Never reads outside `zip`.
std::optional<std::string_view> FindStoredZipEntry(std::string_view zip,
                                                   std::string_view name);

}  // namespace parley

#endif  // PARLEY_ZONES_ZIP_ENTRY_H_
