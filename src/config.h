// Config: the settings read from the configuration file at start-up, and
// the operations that load it.
#ifndef PARLEY_CONFIG_H_
#define PARLEY_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parley {

// The parsed configuration. Built once by LoadConfig and copied into the
// Server, which never changes it.
struct Config {
  struct ServerSection {
    std::string IpAddress;  // host part of the listening address
    std::int64_t Port = 0;
    std::vector<std::string> TrustedProxies;
    // Open connections one peer address may hold (trusted proxies aside);
    // 0 or less: no cap.
    std::int64_t MaxConnectionsPerAddress = 256;
    // Seconds a request head may take from its first byte; 0 or less: no
    // limit.
    std::int64_t HeadTimeoutSeconds = 60;
    // Seconds the requests in progress have to finish after SIGTERM.
    std::int64_t ShutdownGraceSeconds = 5;
    // "host:port" of the separate metrics listener; empty: none.
    std::string MetricsAddress;
  };
  struct PathsSection {
    std::string DatabasePath;
    // A libpq connection string or URI; when not empty the store is that
    // PostgreSQL database and DatabasePath is not used. Taken as written.
    std::string DatabaseUrl;
    std::string IndexJsPath;
    std::string IndexCssPath;
    std::string IndexHtmlPath;
    std::string MessagesHtmlPath;
  };
  struct OptionsSection {
    std::int64_t MessageMaxAge = 0;  // minutes; below 1 purges nothing
    std::int64_t NameMaxLength = 0;  // bytes
    // The longest message content in bytes; 0 or below: no limit.
    std::int64_t MessageMaxLength = 0;
    // How long a statement waits for a lock of the database held
    // elsewhere (1 ms to an hour; outside that, the default).
    std::int64_t LockWaitMilliseconds = 5000;
  };

  ServerSection Server;
  PathsSection Paths;
  OptionsSection Options;
};

struct ConfigDecodeResult {
  Config config;                     // defaults where nothing was decoded
  std::optional<std::string> error;  // absent when the file is accepted
};

// Decodes the content of a configuration file. A syntax error leaves every
// field at its default; a type error keeps decoding the other members but
// rejects the file. Paths are returned as written.
[[nodiscard]] ConfigDecodeResult DecodeConfig(std::string_view content);

// Reads and decodes the file at `path`, normalises and prints the five
// paths (page, script, style sheet, template, database, in that order) and
// returns the record. On a decoding error prints "Error parsing config
// file:  <error>" and ends the process with status 1.
Config LoadConfig(const std::string& path);

// Returns `path` made absolute against the working directory (or "." when
// that cannot be determined) and cleaned lexically, and prints it as a line.
std::string pathMaker(const std::string& path);
// The same path as pathMaker makes it, without printing it.
std::string ResolvePath(const std::string& path);

}  // namespace parley

#endif  // PARLEY_CONFIG_H_
