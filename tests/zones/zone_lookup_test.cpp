/*
 * Resolves zone names to zones and compares the text or offsets they give with fixed expectations
 * or with the C library. Names pass through Location into the fixture's cache, and Shown turns the
 * result into text, so most tests are a table or a run of such calls. Where a zone comes from
 * depends on the process-wide variables ZONEINFO and TZ, which tests set before looking up and the
 * fixture restores afterwards. Test files are real system zones written under other names, or
 * packed into archives built here byte by byte, so that the displayed time tells which source
 * answered.
 */
#include "zones/zone_lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/file.h"
#include "zones/civil_time.h"
#include "zones/timestamp.h"
#include "zones/tzif.h"
#include "zones/zone_cache.h"

namespace parley {
namespace {

namespace fs = std::filesystem;

const char kZoneRoot[] = "/usr/share/zoneinfo";

// Creates missing parent directories, so nested names such as Test/Zone can be written directly.
// An existing file is replaced in full, and the stream closes on return, before the next lookup
// reads it.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Unix time of a UTC date and time (proleptic Gregorian).
std::int64_t Utc(std::int64_t y, int m, int d, int hh = 0, int mm = 0,
                 int ss = 0) {
  // Whole days since 1970-01-01 become seconds and the time of day is added: Utc(1970, 1, 2) is
  // 86400. Earlier dates come out negative.
  return DaysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}

// One entry of a zip archive built by BuildZip.
struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  // Flips one bit of the recorded checksum and leaves the data intact, so only a reader that
  // checks the CRC can notice.
  bool bad_crc = false;
};

// Low byte first, as zip requires: 0x0403 becomes 03 04. Bits above the sixteenth are dropped, so
// names and entry counts must stay below 65536.
void PutLe16(std::string* out, std::uint32_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}

void PutLe32(std::string* out, std::uint32_t v) {
  PutLe16(out, v & 0xffff);
  PutLe16(out, v >> 16);
}

std::string RawDeflate(const std::string& data) {
  z_stream s{};
  // Negative window bits make zlib emit a bare deflate stream without its own header and trailer,
  // which is the form zip method 8 holds.
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound needs the initialised stream. A buffer of this size lets a single deflate call with
  // Z_FINISH complete.
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  // The bound is usually larger than the result, so the buffer is cut to the bytes actually
  // written.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// A zip archive: local headers with data, central directory, end record.
std::string BuildZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string directory;
  for (const ZipEntry& e : entries) {
    // The checksum covers the uncompressed data, whichever way the entry is stored.
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(
        crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(e.data.data()),
        static_cast<uInt>(e.data.size())));
    if (e.bad_crc) crc ^= 1;
    const std::string stored = e.deflate ? RawDeflate(e.data) : e.data;
    const std::uint32_t method = e.deflate ? 8 : 0;
    // Taken before the local header is appended, so it is the position of that header, which the
    // central directory must point to.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    // These fields have the same order and values in the local header and the directory record.
    // Sharing them keeps both copies in agreement, including a deliberately wrong CRC.
    auto put_common = [&](std::string* to) {
      PutLe16(to, 20);  // version needed
      PutLe16(to, 0);   // flags
      PutLe16(to, method);
      PutLe16(to, 0);     // time
      PutLe16(to, 0x21);  // date
      PutLe32(to, crc);
      PutLe32(to, static_cast<std::uint32_t>(stored.size()));
      PutLe32(to, static_cast<std::uint32_t>(e.data.size()));
      PutLe16(to, static_cast<std::uint32_t>(e.name.size()));
      PutLe16(to, 0);  // extra field
    };
    out.append("PK\x03\x04");
    put_common(&out);
    out.append(e.name);
    out.append(stored);

    directory.append("PK\x01\x02");
    PutLe16(&directory, 20);  // version made by
    put_common(&directory);
    PutLe16(&directory, 0);  // comment
    PutLe16(&directory, 0);  // disk
    PutLe16(&directory, 0);  // internal attributes
    PutLe32(&directory, 0);  // external attributes
    PutLe32(&directory, offset);
    directory.append(e.name);
  }
  // Must be read before the directory is appended, since the end record stores where the directory
  // starts.
  const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
  out.append(directory);
  out.append("PK\x05\x06");
  PutLe16(&out, 0);
  PutLe16(&out, 0);
  // The count goes in twice: entries on this disk and entries in total, equal for an archive in
  // one piece.
  PutLe16(&out, static_cast<std::uint32_t>(entries.size()));
  PutLe16(&out, static_cast<std::uint32_t>(entries.size()));
  PutLe32(&out, static_cast<std::uint32_t>(directory.size()));
  PutLe32(&out, directory_offset);
  PutLe16(&out, 0);
  return out;
}

// Saves TZ and ZONEINFO and restores them afterwards; offers a temporary
// directory.
class ZoneLookupTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TZ", "ZONEINFO"}) {
      const char* value = getenv(name);
      // Unset and empty are kept apart because they mean different things: an empty TZ gives UTC,
      // while an unset one selects the machine's own zone.
      saved_.push_back(value ? std::optional<std::string>(value)
                             : std::nullopt);
    }
    // Clears any value inherited from the caller's environment, so tests that do not set ZONEINFO
    // see only the system directories.
    unsetenv("ZONEINFO");
    char pattern[] = "/tmp/parley_tz_XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and is
    // copied to dir_ only afterwards.
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }

  void TearDown() override {
    // The order must match the loop in SetUp, because saved_ is read by index.
    const char* names[] = {"TZ", "ZONEINFO"};
    for (int i = 0; i < 2; ++i) {
      if (saved_[i]) {
        setenv(names[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(names[i]);
      }
    }
    // The C library keeps its own reading of TZ, so it has to be told about the restored value.
    tzset();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }

  static std::string SystemZone(const char* name) {
    return ReadWholeFile(fs::path(kZoneRoot) / name);
  }

  // The zone `name` resolves to, through the fixture's cache.
  Zone Location(std::string_view name) { return TimezoneToLocation(name, zones_); }
  // `timestamp` shown in the zone `name` resolves to.
  std::string Shown(std::string_view timestamp, std::string_view name) {
    return TimeStringToTimeInLocation(timestamp, Location(name));
  }

  std::vector<std::optional<std::string>> saved_;
  fs::path dir_;
  // Each test gets a new fixture object and with it a new cache, while lookups within one test
  // share it.
  ZoneCache zones_;
};

// Doubles as the expected text wherever a name falls back to UTC, since a zero offset leaves the
// time unchanged.
constexpr char kT[] = "2024-03-01 14:05:09";

TEST_F(ZoneLookupTest, ConvertsWorkedExamplesAndDaylightEdges) {
  struct Case {
    const char* timestamp;
    const char* zone;
    const char* want;
  };
  // An empty timestamp stands for the start of year 1. New York's earliest offset is -4:56:02,
  // which turns that midnight into 19:03:58 on the day before. In March 2024 local time jumps from
  // 01:59:59 to 03:00:00; in November 05:30 and 06:30 UTC both show 01:30, first at -4 hours and
  // then at -5. The last rows show years that go below zero or need a fifth digit.
  const Case cases[] = {
      {kT, "America/New_York", "2024-03-01 09:05:09"},
      {"2024-07-01 14:05:09", "America/New_York", "2024-07-01 10:05:09"},
      {"2024-03-01 02:30:00", "America/New_York", "2024-02-29 21:30:00"},
      {kT, "Asia/Kolkata", "2024-03-01 19:35:09"},
      {kT, "Asia/Tokyo", "2024-03-01 23:05:09"},
      {kT, "", kT},
      {kT, "UTC", kT},
      {kT, "Etc/UTC", kT},
      {kT, "No/Such_Zone", kT},
      {kT, "Asia/../Asia/Tokyo", kT},
      {"", "UTC", "0001-01-01 00:00:00"},
      {"", "America/New_York", "0000-12-31 19:03:58"},
      {"2024-03-10 06:59:59", "America/New_York", "2024-03-10 01:59:59"},
      {"2024-03-10 07:00:00", "America/New_York", "2024-03-10 03:00:00"},
      {"2024-11-03 05:30:00", "America/New_York", "2024-11-03 01:30:00"},
      {"2024-11-03 06:30:00", "America/New_York", "2024-11-03 01:30:00"},
      // Offsets with minutes, and footer years far ahead.
      {kT, "Asia/Kathmandu", "2024-03-01 19:50:09"},
      {"1900-01-01 00:00:00", "Asia/Kolkata", "1900-01-01 05:21:10"},
      {"2099-07-01 12:00:00", "America/New_York", "2099-07-01 08:00:00"},
      {"2099-01-01 12:00:00", "Australia/Sydney", "2099-01-01 23:00:00"},
      // Years at the edges of the text form.
      {"0000-01-01 00:00:00", "UTC", "0000-01-01 00:00:00"},
      {"0000-01-01 00:00:00", "America/New_York", "-0001-12-31 19:03:58"},
      {"9999-12-31 23:59:59", "Asia/Tokyo", "10000-01-01 08:59:59"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, Shown(c.timestamp, c.zone))
        << c.timestamp << " in " << c.zone;
  }
}

TEST_F(ZoneLookupTest, NamesThatAreNoZoneGiveUtc) {
  // The list mixes wrong case, stray blanks, directories, absolute paths, dot-dot segments that
  // would lead to a real zone, and files that exist but hold no zone data.
  const char* const names[] = {
      "america/new_york",
      " America/New_York",
      "America/New_York ",
      "America",
      "America/",
      "/etc/localtime",
      "\\America/New_York",
      "../zoneinfo/America/New_York",
      "America/../America/New_York",
      "America/New_York/..",
      "zone.tab",
      "iso3166.tab",
      "tzdata.zi",
      "Local/",
  };
  for (const char* name : names) {
    const Zone zone = Location(name);
    // The name is checked as well as the time, so a zone that merely has a zero offset would not
    // pass.
    EXPECT_EQ("UTC", zone.name()) << name;
    EXPECT_EQ(kT, TimeStringToTimeInLocation(kT, zone)) << name;
  }
  // An embedded NUL does not cut the name short.
  const std::string with_nul("Asia/Tokyo\0x", 12);
  // The length 12 counts the ten characters of the name, the NUL and the x. A lookup that stopped
  // at the NUL would report Asia/Tokyo.
  EXPECT_EQ("UTC", Location(with_nul).name());
  EXPECT_EQ("Asia/Tokyo", Location("Asia/Tokyo").name());
}

TEST_F(ZoneLookupTest, ZoneinfoDirectoryComesFirstAndSystemStillAnswers) {
  WriteFile(dir_ / "Test/Zone", SystemZone("Asia/Tokyo"));
  // Tokyo data under New York's name makes the source visible: 23:05:09 comes from this directory,
  // 09:05:09 would come from the system.
  WriteFile(dir_ / "America/New_York", SystemZone("Asia/Tokyo"));
  WriteFile(dir_ / "Asia/Kolkata", "not zone data\n");
  // Valid data followed by padding, but too large to be a zone file.
  WriteFile(dir_ / "Test/Huge",
            SystemZone("Asia/Tokyo") + std::string(2 << 20, '\n'));
  // A directory now sits where a zone file would be.
  fs::create_directories(dir_ / "Europe/Paris");
  setenv("ZONEINFO", dir_.c_str(), 1);
  EXPECT_EQ("2024-03-01 23:05:09", Shown(kT, "Test/Zone"));
  // The first source that holds a valid file wins.
  EXPECT_EQ("2024-03-01 23:05:09",
            Shown(kT, "America/New_York"));
  // A text file or a directory there is passed over.
  EXPECT_EQ("2024-03-01 19:35:09",
            Shown(kT, "Asia/Kolkata"));
  // One hour ahead of UTC is the real winter time of Paris, so the answer came from the system
  // file.
  EXPECT_EQ("2024-03-01 15:05:09",
            Shown(kT, "Europe/Paris"));
  // Names it lacks are found in the system directories.
  EXPECT_EQ("2024-03-01 23:05:09", Shown(kT, "Japan"));
  EXPECT_EQ(kT, Shown(kT, "Test/Missing"));
  EXPECT_EQ(kT, Shown(kT, "Test/Huge"));
  // Empty ZONEINFO is ignored.
  setenv("ZONEINFO", "", 1);
  // The same name resolved through the same cache earlier in this test, so the earlier hit must
  // not outlive the change of ZONEINFO.
  EXPECT_EQ(kT, Shown(kT, "Test/Zone"));
}

TEST_F(ZoneLookupTest, ChangedZoneFileShowsAtNextLookup) {
  setenv("ZONEINFO", dir_.c_str(), 1);
  const fs::path file = dir_ / "Test/Zone";
  WriteFile(file, SystemZone("Asia/Tokyo"));
  EXPECT_EQ("2024-03-01 23:05:09", Shown(kT, "Test/Zone"));
  // The rewrite follows the lookup without a pause, so the cache must notice a change even in a
  // file it has only just read.
  WriteFile(file, SystemZone("Asia/Kolkata"));
  EXPECT_EQ("2024-03-01 19:35:09", Shown(kT, "Test/Zone"));
  WriteFile(file, "garbage");
  // Once the file turns invalid the result is UTC, not the last good zone.
  EXPECT_EQ(kT, Shown(kT, "Test/Zone"));
  WriteFile(file, SystemZone("Asia/Tokyo"));
  EXPECT_EQ("2024-03-01 23:05:09", Shown(kT, "Test/Zone"));
  fs::remove(file);
  EXPECT_EQ(kT, Shown(kT, "Test/Zone"));
  WriteFile(file, SystemZone("Asia/Kolkata"));
  EXPECT_EQ("2024-03-01 19:35:09", Shown(kT, "Test/Zone"));
}

TEST_F(ZoneLookupTest, ZoneinfoZipServesStoredEntriesOnly) {
  const std::string tokyo = SystemZone("Asia/Tokyo");
  const fs::path zip = dir_ / "zones.zip";
  // Fields are name, data, deflate, bad_crc. Asia/Kolkata carries Tokyo data, so if the deflated
  // entry were used the time would be 23:05:09 instead of 19:35:09.
  WriteFile(zip, BuildZip({{"Test/", "", false, false},
                           {"Test/Zone", tokyo, false, false},
                           {"Test/Deflated", tokyo, true, false},
                           {"Test/BadCrc", tokyo, false, true},
                           {"Test/Text", "hello\n", false, false},
                           {"Asia/Kolkata", tokyo, true, false}}));
  setenv("ZONEINFO", zip.c_str(), 1);
  EXPECT_EQ("2024-03-01 23:05:09", Shown(kT, "Test/Zone"));
  EXPECT_EQ(kT, Shown(kT, "Test/Deflated"));
  EXPECT_EQ(kT, Shown(kT, "Test/BadCrc"));
  EXPECT_EQ(kT, Shown(kT, "Test/Text"));
  // The archive has an entry for the directory Test/, which must not count as a zone.
  EXPECT_EQ(kT, Shown(kT, "Test"));
  EXPECT_EQ(kT, Shown(kT, "test/zone"));
  // A deflated entry counts as absent, so the system file answers.
  EXPECT_EQ("2024-03-01 19:35:09",
            Shown(kT, "Asia/Kolkata"));
  EXPECT_EQ("2024-03-01 09:05:09",
            Shown(kT, "America/New_York"));
  // A rewritten archive shows at the next lookup.
  WriteFile(zip, BuildZip({{"Test/Zone", SystemZone("Asia/Kolkata")}}));
  EXPECT_EQ("2024-03-01 19:35:09", Shown(kT, "Test/Zone"));
  // Every truncation of the archive is refused or read without harm.
  const std::string whole = ReadWholeFile(zip);
  // Lengths run 0, 7, 14 and so on, below the full size. The end record is the last thing in the
  // archive, so each of these cuts damages it and the zone must not be found.
  for (std::size_t n = 0; n < whole.size(); n += 7) {
    WriteFile(zip, whole.substr(0, n));
    EXPECT_EQ(kT, Shown(kT, "Test/Zone")) << n;
  }
  WriteFile(zip, "no archive");
  EXPECT_EQ(kT, Shown(kT, "Test/Zone"));
}

TEST_F(ZoneLookupTest, LocalFollowsTz) {
  struct Case {
    const char* tz;
    const char* want_march;  // kT in that zone
    const char* want_july;   // 2024-07-01 14:05:09 in that zone
  };
  // POSIX rules count offsets westward, so EST5EDT is behind UTC and <+0530>-5:30 is ahead. The
  // Australian rule has daylight time from October to April: 14:05:09 in March gains 11 hours and
  // in July 10, both landing on the next day. Values that name no zone, including Local itself,
  // give UTC.
  const Case cases[] = {
      {"Asia/Tokyo", "2024-03-01 23:05:09", "2024-07-01 23:05:09"},
      {":Asia/Tokyo", "2024-03-01 23:05:09", "2024-07-01 23:05:09"},
      {"/usr/share/zoneinfo/Asia/Kolkata", "2024-03-01 19:35:09",
       "2024-07-01 19:35:09"},
      {":/usr/share/zoneinfo/America/New_York", "2024-03-01 09:05:09",
       "2024-07-01 10:05:09"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-03-01 09:05:09", "2024-07-01 10:05:09"},
      {"<+0530>-5:30", "2024-03-01 19:35:09", "2024-07-01 19:35:09"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2024-03-02 01:05:09",
       "2024-07-02 00:05:09"},
      {"", kT, "2024-07-01 14:05:09"},
      {":", kT, "2024-07-01 14:05:09"},
      {"No/Such_Zone", kT, "2024-07-01 14:05:09"},
      {"/no/such/file", kT, "2024-07-01 14:05:09"},
      {"Local", kT, "2024-07-01 14:05:09"},
  };
  for (const Case& c : cases) {
    // No tzset follows, so the lookup itself has to pick up the new value.
    setenv("TZ", c.tz, 1);
    // One resolved zone serves both dates, so it must carry the daylight rule and not just a
    // current offset.
    const Zone local = Location("Local");
    EXPECT_EQ(c.want_march, TimeStringToTimeInLocation(kT, local)) << c.tz;
    EXPECT_EQ(c.want_july, TimeStringToTimeInLocation("2024-07-01 14:05:09", local))
        << c.tz;
  }
  setenv("TZ", "Asia/Tokyo", 1);
  // A usable value works again after the failed ones, so a fallback to UTC does not stick.
  EXPECT_EQ("2024-03-01 23:05:09", Shown(kT, "Local"));
}

TEST_F(ZoneLookupTest, LocalWithoutTzReadsEtcLocaltime) {
  unsetenv("TZ");
  // localtime_r is not required to look at TZ again by itself, so the C library is refreshed
  // before it serves as the reference.
  tzset();
  const Zone local = Location("Local");
  // One instant lies before 1970 and is negative; the other two fall in winter and summer, which
  // differ where daylight time is kept. The expectation comes from the C library, so the test
  // holds in whatever zone the machine uses.
  for (std::int64_t t : {Utc(1950, 1, 1), Utc(2024, 1, 15), Utc(2024, 7, 1)}) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    ASSERT_NE(nullptr, localtime_r(&tt, &tm));
    EXPECT_EQ(tm.tm_gmtoff, local.OffsetAt(t)) << t;
  }
}

TEST_F(ZoneLookupTest, ConcurrentLookupsAgree) {
  // The environment is set before the threads start, because changing it while others read it is a
  // data race.
  setenv("ZONEINFO", dir_.c_str(), 1);
  WriteFile(dir_ / "Test/Zone", SystemZone("Asia/Kolkata"));
  struct Case {
    const char* zone;
    const char* want;
  };
  // Static storage lets the lambda below use the table without capturing it.
  static const Case kCases[] = {{"America/New_York", "2024-03-01 09:05:09"},
                                {"Asia/Tokyo", "2024-03-01 23:05:09"},
                                {"Test/Zone", "2024-03-01 19:35:09"},
                                {"No/Such_Zone", kT}};
  // Each thread writes only its own element, so the counters need no lock. They are read after the
  // joins.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i, &failures] {
      for (int n = 0; n < 200; ++n) {
        // Threads start at different rows and then cycle: at n = 0 thread 0 asks for New York and
        // thread 1 for Tokyo. Each thread asks for every zone 50 times.
        const Case& c = kCases[(i + n) % 4];
        if (Shown(kT, c.zone) != c.want) ++failures[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(8, 0), failures);
}

// Compares every system zone file with the C library's reading of it: the
// file's own changes from 1900 to 2100 (and one second either side), a spread
// of instants over those years, and the footer-rule changes of 2037-2100.
TEST_F(ZoneLookupTest, OffsetsMatchCLibraryForEverySystemZone) {
  if (!fs::is_directory(kZoneRoot)) GTEST_SKIP() << "no zone files";
  const std::int64_t lo = Utc(1900, 1, 1);
  const std::int64_t hi = Utc(2100, 1, 1);
  int zones = 0;
  long compared = 0;
  long mismatches = 0;
  std::ostringstream report;
  // Holds canonical paths, so symbolic links to a file already compared are skipped.
  std::set<fs::path> seen;
  auto it = fs::recursive_directory_iterator(kZoneRoot);
  for (; it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), kZoneRoot);
    const std::string top = rel.begin()->string();
    if (top == "posix" || top == "right") {
      // Has to be called before the iterator advances; continue alone would still descend into the
      // directory.
      it.disable_recursion_pending();
      continue;
    }
    std::error_code ec;
    if (!fs::is_regular_file(it->path(), ec)) continue;
    if (!seen.insert(fs::canonical(it->path(), ec)).second) continue;
    const std::string bytes = ReadWholeFile(it->path());
    // The tree also holds tables and other text. A file that does start with this mark must parse,
    // or the test stops.
    if (bytes.compare(0, 4, "TZif") != 0) continue;
    const std::optional<tzif::Zone> zone = tzif::Parse(bytes);
    ASSERT_TRUE(zone) << rel;
    ++zones;

    // Appended rather than ":" + path, which GCC 12 misreads (-Wrestrict).
    std::string tz = ":";
    tz += it->path().string();
    // The C library loads the same file through its absolute path, and tzset makes it switch
    // before localtime_r is used.
    setenv("TZ", tz.c_str(), 1);
    tzset();
    auto compare = [&](std::int64_t t) {
      const time_t tt = static_cast<time_t>(t);
      struct tm tm;
      if (localtime_r(&tt, &tm) == nullptr) return;
      ++compared;
      if (tm.tm_gmtoff != zone->OffsetAt(t)) {
        // All mismatches are counted, but only the first 20 are described, which keeps the failure
        // message readable.
        if (++mismatches <= 20) {
          report << rel.string() << " at " << t << ": ours "
                 << zone->OffsetAt(t) << ", C library " << tm.tm_gmtoff << "\n";
        }
      }
    };
    for (std::int64_t t : zone->transition_times) {
      if (t < lo || t > hi) continue;
      // Covers the last second of the old offset, the first of the new one and the second after
      // it.
      for (std::int64_t d = -1; d <= 1; ++d) compare(t + d);
    }
    // The odd 3607 seconds shift the time of day at each step, so the samples do not all fall at
    // midnight. This gives about 1200 instants per zone.
    for (std::int64_t t = lo; t < hi; t += 61 * 86400 + 3607) compare(t);
    // Changes made by the footer rule, found by stepping and bisection.
    const std::int64_t step = 5 * 86400;
    for (std::int64_t t = Utc(2037, 1, 1); t < hi; t += step) {
      // A window counts as holding a change when the offsets at its two ends differ.
      if (zone->OffsetAt(t) == zone->OffsetAt(t + step)) continue;
      std::int64_t before = t;
      std::int64_t after = t + step;
      // The offset at before stays the old one and the offset at after differs from it, while the
      // gap halves. From 432000 seconds it takes about 19 rounds until they are neighbours, the
      // two sides of the change.
      while (after - before > 1) {
        const std::int64_t mid = before + (after - before) / 2;
        (zone->OffsetAt(mid) == zone->OffsetAt(before) ? before : after) = mid;
      }
      compare(before);
      compare(after);
    }
  }
  // Without this floor the test would pass when the walk found few files or none.
  EXPECT_GT(zones, 300);
  EXPECT_EQ(0, mismatches) << report.str();
  std::printf("[ compared %ld instants in %d zones ]\n", compared, zones);
}

}  // namespace
}  // namespace parley
