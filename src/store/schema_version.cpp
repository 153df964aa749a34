#include "store/schema_version.h"

#include <cstdlib>

#include "util/output.h"

namespace parley {

std::string NewerSchemaLine(std::string_view database, std::int64_t found) {
  return std::string(database) + " has schema version " +
         std::to_string(found) + ", newer than this server knows (" +
         std::to_string(kSchemaVersion) +
         "): refusing to start (run the newer server on it)";
}

void RefuseNewerSchema(std::string_view database, std::int64_t found) {
  PrintLine(NewerSchemaLine(database, found));
  // At once: the destructors of a server half made have nothing to save.
  std::_Exit(1);
}

}  // namespace parley
