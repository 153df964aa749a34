#include "store/timezone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "http/mutex.h"
#include "store/civil_time.h"

namespace parley {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::size_t kMaxZoneFileSize = 1 << 20;
constexpr std::size_t kMaxZipFileSize = 64 << 20;
constexpr std::size_t kMaxCacheEntries = 4096;

const char* const kZoneDirectories[] = {
    "/usr/share/zoneinfo/",
    "/usr/share/lib/zoneinfo/",
    "/usr/lib/locale/TZ/",
    "/etc/zoneinfo",
};

// ---- Calendar ----

// 0001-01-01 00:00:00 UTC, standing for an unreadable timestamp text.
constexpr std::int64_t kZeroTime = -62135596800;

// Reads `digits` decimal digits at `text[pos]`; -1 when one is no digit.
int readDigits(std::string_view text, std::size_t pos, int digits) {
  int v = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The Unix time of a UTC timestamp text, or nullopt when it is malformed.
std::optional<std::int64_t> parseTimestamp(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' ||
      text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const int year = readDigits(text, 0, 4);
  const int month = readDigits(text, 5, 2);
  const int day = readDigits(text, 8, 2);
  const int hour = readDigits(text, 11, 2);
  const int minute = readDigits(text, 14, 2);
  const int second = readDigits(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  if (day > DaysInMonth(year, month)) return std::nullopt;
  return DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
         minute * 60 + second;
}

char* writePadded(char* out, std::int64_t value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

std::string formatTimestamp(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / kSecondsPerDay;
  std::int64_t secs = unix_seconds % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  const CivilDate date = CivilFromDays(days);
  char buffer[48];
  char* out = buffer;
  std::int64_t year = date.year;
  if (year < 0) {
    *out++ = '-';
    year = -year;
  }
  out = writePadded(out, year, 4);
  *out++ = '-';
  out = writePadded(out, date.month, 2);
  *out++ = '-';
  out = writePadded(out, date.day, 2);
  *out++ = ' ';
  out = writePadded(out, secs / 3600, 2);
  *out++ = ':';
  out = writePadded(out, secs / 60 % 60, 2);
  *out++ = ':';
  out = writePadded(out, secs % 60, 2);
  return std::string(buffer, out);
}

// ---- Files ----

// Reads the regular file at `path` whole into `out`, with its status in
// `st`. False when it cannot be opened or read, is no regular file or is
// larger than `max_size`.
bool readRegularFile(const std::string& path, std::size_t max_size,
                     std::string* out, struct stat* st) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, st) == 0 && S_ISREG(st->st_mode) &&
            static_cast<std::uint64_t>(st->st_size) <= max_size;
  if (ok) {
    out->clear();
    out->reserve(static_cast<std::size_t>(st->st_size));
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      if (n < 0 || out->size() + static_cast<std::size_t>(n) > max_size) {
        ok = false;
        break;
      }
      out->append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

// ---- Zip archives ----

std::uint16_t le16(std::string_view b, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[pos]) |
                                    static_cast<unsigned char>(b[pos + 1])
                                        << 8);
}

std::uint32_t le32(std::string_view b, std::size_t pos) {
  return std::uint32_t{le16(b, pos)} | std::uint32_t{le16(b, pos + 2)} << 16;
}

// The bytes of the entry `name` of the zip archive `zip`, when it is stored
// without compression, unencrypted and its CRC-32 matches.
std::optional<std::string_view> findStoredZipEntry(std::string_view zip,
                                                   std::string_view name) {
  constexpr std::size_t kEndSize = 22;
  constexpr std::size_t kCentralSize = 46;
  constexpr std::size_t kLocalSize = 30;
  if (zip.size() < kEndSize) return std::nullopt;
  // The end record sits at the end, before a comment of at most 65535 bytes.
  std::size_t end = zip.size() - kEndSize;
  const std::size_t lowest = end > 65535 ? end - 65535 : 0;
  while (zip.substr(end, 4) != "PK\x05\x06") {
    if (end == lowest) return std::nullopt;
    --end;
  }
  const std::size_t entries = le16(zip, end + 10);
  const std::uint64_t dir_size = le32(zip, end + 12);
  const std::uint64_t dir_offset = le32(zip, end + 16);
  if (dir_offset + dir_size > end) return std::nullopt;
  const std::size_t dir_end = static_cast<std::size_t>(dir_offset + dir_size);
  std::size_t pos = static_cast<std::size_t>(dir_offset);
  for (std::size_t i = 0; i < entries; ++i) {
    if (dir_end - pos < kCentralSize || zip.substr(pos, 4) != "PK\x01\x02") {
      return std::nullopt;
    }
    const std::size_t name_size = le16(zip, pos + 28);
    const std::size_t record_size =
        kCentralSize + name_size + le16(zip, pos + 30) + le16(zip, pos + 32);
    if (dir_end - pos < record_size) return std::nullopt;
    if (zip.substr(pos + kCentralSize, name_size) != name) {
      pos += record_size;
      continue;
    }
    const std::uint16_t flags = le16(zip, pos + 8);
    const std::uint16_t method = le16(zip, pos + 10);
    const std::uint32_t crc = le32(zip, pos + 16);
    const std::uint32_t size = le32(zip, pos + 20);
    const std::size_t local = le32(zip, pos + 42);
    if ((flags & 1) != 0 || method != 0 || size != le32(zip, pos + 24) ||
        local > dir_offset || dir_offset - local < kLocalSize ||
        zip.substr(local, 4) != "PK\x03\x04") {
      return std::nullopt;
    }
    const std::uint64_t data = std::uint64_t{local} + kLocalSize +
                               le16(zip, local + 26) + le16(zip, local + 28);
    if (data + size > dir_offset) return std::nullopt;
    const std::string_view bytes =
        zip.substr(static_cast<std::size_t>(data), size);
    const uLong actual = ::crc32(::crc32(0L, Z_NULL, 0),
                                 reinterpret_cast<const Bytef*>(bytes.data()),
                                 static_cast<uInt>(bytes.size()));
    if (actual != crc) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

// ---- Cache of parsed files ----

// Parsed zone files and read zip archives, keyed by the file's device and
// inode (so differently spelled paths share an entry) and, for a zip, the
// entry name. An entry counts only while the file's size, modification and
// change times are those it was read with.
struct CacheKey {
  dev_t device;
  ino_t inode;
  std::string member;  // "" a zone file, kZipBytes the archive, else an entry

  bool operator<(const CacheKey& o) const {
    return std::tie(device, inode, member) <
           std::tie(o.device, o.inode, o.member);
  }
};

constexpr const char* kZipBytes = "\x01";

struct CacheEntry {
  off_t size;
  struct timespec mtime;
  struct timespec ctime;
  std::shared_ptr<const tzif::Zone> zone;    // null: no valid zone data
  std::shared_ptr<const std::string> bytes;  // the archive, for kZipBytes
};

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Lock rules: mu is a leaf lock, held only to look up or store an entry,
// never while a file is read or parsed.
struct Cache {
  Mutex mu;
  std::map<CacheKey, CacheEntry> entries GUARDED_BY(mu);
};

Cache& cache() {
  static Cache* const instance = new Cache;  // never destroyed
  return *instance;
}

std::optional<CacheEntry> cacheFind(const struct stat& st,
                                    const std::string& member) {
  Cache& c = cache();
  MutexLock lock(&c.mu);
  const auto it = c.entries.find(CacheKey{st.st_dev, st.st_ino, member});
  if (it == c.entries.end() || it->second.size != st.st_size ||
      !sameTime(it->second.mtime, st.st_mtim) ||
      !sameTime(it->second.ctime, st.st_ctim)) {
    return std::nullopt;
  }
  return it->second;
}

void cacheStore(const struct stat& st, const std::string& member,
                std::shared_ptr<const tzif::Zone> zone,
                std::shared_ptr<const std::string> bytes) {
  Cache& c = cache();
  MutexLock lock(&c.mu);
  if (c.entries.size() >= kMaxCacheEntries) c.entries.clear();
  c.entries[CacheKey{st.st_dev, st.st_ino, member}] = CacheEntry{
      st.st_size, st.st_mtim, st.st_ctim, std::move(zone), std::move(bytes)};
}

std::shared_ptr<const tzif::Zone> parseShared(std::string_view bytes) {
  std::optional<tzif::Zone> zone = tzif::Parse(bytes);
  if (!zone) return nullptr;
  return std::make_shared<const tzif::Zone>(std::move(*zone));
}

// The zone data of the file at `path`; null when it is missing, unreadable
// or not valid zone data.
std::shared_ptr<const tzif::Zone> loadZoneFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (std::optional<CacheEntry> hit = cacheFind(st, "")) return hit->zone;
  std::string bytes;
  if (!readRegularFile(path, kMaxZoneFileSize, &bytes, &st)) return nullptr;
  std::shared_ptr<const tzif::Zone> zone = parseShared(bytes);
  cacheStore(st, "", zone, nullptr);
  return zone;
}

// The zone data of entry `name` of the zip archive at `path`; null when the
// archive or a stored, valid entry of that name is missing.
std::shared_ptr<const tzif::Zone> loadZipEntry(const std::string& path,
                                               std::string_view name) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::string member = "/";
  member.append(name);
  if (std::optional<CacheEntry> hit = cacheFind(st, member)) return hit->zone;

  std::shared_ptr<const std::string> zip;
  if (std::optional<CacheEntry> hit = cacheFind(st, kZipBytes)) {
    zip = hit->bytes;
  } else {
    std::string bytes;
    if (!readRegularFile(path, kMaxZipFileSize, &bytes, &st)) return nullptr;
    zip = std::make_shared<const std::string>(std::move(bytes));
    cacheStore(st, kZipBytes, nullptr, zip);
  }
  const std::optional<std::string_view> entry = findStoredZipEntry(*zip, name);
  // Missing entries are not kept: their names are anyone's choice.
  if (!entry) return nullptr;
  std::shared_ptr<const tzif::Zone> zone = parseShared(*entry);
  cacheStore(st, member, zone, nullptr);
  return zone;
}

// ---- Lookup ----

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// The zone data of the relative zone name `name` from the first source that
// holds valid data for it; null when none does or the name is refused.
std::shared_ptr<const tzif::Zone> findZoneData(std::string_view name) {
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
      zone = loadZipEntry(source, name);
    } else {
      std::string path = source;
      path.push_back('/');
      path.append(name);
      zone = loadZoneFile(path);
    }
    if (zone) return zone;
  }
  for (const char* directory : kZoneDirectories) {
    std::string path = directory;
    if (path.back() != '/') path.push_back('/');
    path.append(name);
    if (std::shared_ptr<const tzif::Zone> zone = loadZoneFile(path)) {
      return zone;
    }
  }
  return nullptr;
}

// The process's own zone, from TZ or /etc/localtime.
Zone localZone() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    if (std::shared_ptr<const tzif::Zone> zone =
            loadZoneFile("/etc/localtime")) {
      return Zone("Local", std::move(zone));
    }
    return Zone();
  }
  std::string_view value = tz;
  if (!value.empty() && value.front() == ':') value.remove_prefix(1);
  if (value.empty()) return Zone();
  if (value.front() == '/') {
    if (value.find('\0') == std::string_view::npos) {
      if (std::shared_ptr<const tzif::Zone> zone =
              loadZoneFile(std::string(value))) {
        return Zone("Local", std::move(zone));
      }
    }
    return Zone();
  }
  if (std::shared_ptr<const tzif::Zone> zone = findZoneData(value)) {
    return Zone("Local", std::move(zone));
  }
  if (std::optional<tzif::Rule> rule = tzif::ParseRule(value)) {
    return Zone("Local", std::move(*rule));
  }
  return Zone();
}

}  // namespace

Zone::Zone() : name_("UTC") {}

Zone::Zone(std::string name, std::shared_ptr<const tzif::Zone> data)
    : name_(std::move(name)), data_(std::move(data)) {}

Zone::Zone(std::string name, tzif::Rule rule)
    : name_(std::move(name)),
      rule_(std::make_shared<const tzif::Rule>(std::move(rule))) {}

std::int32_t Zone::OffsetAt(std::int64_t unix_seconds) const {
  if (data_) return data_->OffsetAt(unix_seconds);
  if (rule_) return rule_->OffsetAt(unix_seconds);
  return 0;
}

Zone TimezoneToLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return localZone();
  if (std::shared_ptr<const tzif::Zone> zone = findZoneData(name)) {
    return Zone(std::string(name), std::move(zone));
  }
  return Zone();
}

std::string TimeStringInZone(std::string_view timestamp, const Zone& zone) {
  const std::int64_t utc = parseTimestamp(timestamp).value_or(kZeroTime);
  return formatTimestamp(utc + zone.OffsetAt(utc));
}

std::string TimeStringToTimeInLocation(std::string_view timestamp,
                                       std::string_view zone_name) {
  return TimeStringInZone(timestamp, TimezoneToLocation(zone_name));
}

}  // namespace parley
