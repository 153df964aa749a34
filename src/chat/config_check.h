// CheckConfig: what `parley --check-config FILE` finds wrong with a
// configuration file before a server is started on it.
#ifndef PARLEY_CHAT_CONFIG_CHECK_H_
#define PARLEY_CHAT_CONFIG_CHECK_H_

#include <string>
#include <vector>

namespace parley {

// The problems of the configuration file at `path`, one line each, empty
// when there are none: the file cannot be opened or decoded; the port is
// outside 0 to 65535; with the SQLite store, the database's directory is
// missing, not a directory or not writable, or the file itself is not a
// readable and writable regular file; with a PostgreSQL URL, a connection
// to it cannot be opened (the URL printed with its password masked); a
// page file (page, script, style sheet, message template) cannot be read
// whole. Relative paths are resolved against the working directory, as the
// server resolves them, but nothing is printed while they are. Prints
// nothing; opens nothing but the files and the one connection.
std::vector<std::string> CheckConfig(const std::string& path);

}  // namespace parley

#endif  // PARLEY_CHAT_CONFIG_CHECK_H_
