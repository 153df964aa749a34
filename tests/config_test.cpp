/*
 * Pins down pathMaker, which turns a path into a clean absolute one and prints it, and
 * DecodeConfig, which turns JSON text into a config plus an optional error. Failures come in two
 * kinds: a syntax error leaves the config at its defaults, while a type error skips the offending
 * value and goes on with the rest. A caller has to look at the error first, since a rejected
 * config can be partly filled.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "util/clean_path.h"

namespace parley {
namespace {

TEST(PathMakerTest, JoinsRelativePathsToTheWorkingDirectoryAndPrints) {
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  std::string dir = cwd;
  testing::internal::CaptureStdout();
  // A relative path is appended to the working directory and then cleaned: from /a/b,
  // ../data/chat.db becomes /a/data/chat.db. CleanPath computes the expected value because the
  // directory depends on where the test runs.
  EXPECT_EQ(CleanPath(dir + "/../data/chat.db"), pathMaker("../data/chat.db"));
  EXPECT_EQ(dir, pathMaker(""));
  EXPECT_EQ("/var/www/index.html", pathMaker("/var//www/./index.html"));
  std::string out = testing::internal::GetCapturedStdout();
  // Each call prints its result on a line of its own, so the order of the three calls above
  // matters.
  EXPECT_EQ(CleanPath(dir + "/../data/chat.db") + "\n" + dir +
                "\n/var/www/index.html\n",
            out);
}

TEST(DecodeConfigTest, DecodesEveryKey) {
  ConfigDecodeResult r = DecodeConfig(R"({
    "server": {"ipAddress": "127.0.0.1", "port": 8080,
               "trustedProxies": ["10.0.0.1", "::1"]},
    "paths": {"databasePath": "d.db", "indexJsPath": "j", "indexCssPath": "c",
              "indexHtmlPath": "h", "messagesHtmlPath": "m",
              "databaseUrl": "host=db port=5432 dbname=chat"},
    "options": {"messageMaxAge": 60, "nameMaxLength": -3,
                "messageMaxLength": 1048576, "lockWaitMilliseconds": 250}})");
  // gtest evaluates the streamed part only on failure, so *r.error is read only when there is an
  // error.
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ("127.0.0.1", r.config.Server.IpAddress);
  EXPECT_EQ(8080, r.config.Server.Port);
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "::1"}),
            r.config.Server.TrustedProxies);
  EXPECT_EQ("d.db", r.config.Paths.DatabasePath);
  EXPECT_EQ("j", r.config.Paths.IndexJsPath);
  EXPECT_EQ("c", r.config.Paths.IndexCssPath);
  EXPECT_EQ("h", r.config.Paths.IndexHtmlPath);
  EXPECT_EQ("m", r.config.Paths.MessagesHtmlPath);
  EXPECT_EQ("host=db port=5432 dbname=chat", r.config.Paths.DatabaseUrl);
  EXPECT_EQ(60, r.config.Options.MessageMaxAge);
  EXPECT_EQ(-3, r.config.Options.NameMaxLength);
  EXPECT_EQ(1048576, r.config.Options.MessageMaxLength);
  EXPECT_EQ(250, r.config.Options.LockWaitMilliseconds);
}

TEST(DecodeConfigTest, NamesMatchWithoutCaseAndUnknownOnesAreIgnored) {
  // Case is ignored for sections and for their keys, and an unknown member is skipped whole,
  // nested arrays and objects included.
  ConfigDecodeResult r = DecodeConfig(
      R"({"SERVER": {"Port": 1, "IPADDRESS": "h", "verbose": true},
          "Options": {"NAMEMAXLENGTH": 7}, "extra": {"x": [1, {}]}})");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(1, r.config.Server.Port);
  EXPECT_EQ("h", r.config.Server.IpAddress);
  EXPECT_EQ(7, r.config.Options.NameMaxLength);
}

TEST(DecodeConfigTest, LaterDuplicatesWinAndSectionsMerge) {
  // The second server object is decoded over the first: port goes from 1 to 2, while ipAddress,
  // which it lacks, stays "a".
  ConfigDecodeResult r = DecodeConfig(
      R"({"server": {"port": 1, "ipAddress": "a"}, "server": {"port": 2},
          "options": {"nameMaxLength": 3, "nameMaxLength": null}})");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(2, r.config.Server.Port);
  EXPECT_EQ("a", r.config.Server.IpAddress);
  EXPECT_EQ(3, r.config.Options.NameMaxLength);  // null changes nothing
}

// The database URL is a string like the paths: null leaves it absent, its
// name matches without case, and another type rejects the file.
TEST(DecodeConfigTest, DatabaseUrlIsAnOptionalString) {
  struct Case {
    const char* text;
    const char* url;
    bool rejected;
  };
  // Spellings that differ in case are one key, so of databaseurl "a" and databaseUrl "b" the later
  // wins. A null after "a" does not reset the value. In the rejected cases the url stays empty.
  const Case kCases[] = {
      {R"({"paths": {}})", "", false},
      {R"({"paths": {"databaseUrl": null}})", "", false},
      {R"({"paths": {"databaseUrl": ""}})", "", false},
      {R"({"paths": {"DATABASEURL": "postgresql:///chat"}})",
       "postgresql:///chat", false},
      {R"({"paths": {"databaseurl": "a", "databaseUrl": "b"}})", "b", false},
      {R"({"paths": {"databaseUrl": "a", "databaseUrl": null}})", "a", false},
      {R"({"paths": {"databaseUrl": 5432}})", "", true},
      {R"({"paths": {"databaseUrl": ["host=db"]}})", "", true},
      {R"({"paths": {"databaseUrl": {"host": "db"}}})", "", true},
      {R"({"paths": {"databaseUrl": true}})", "", true},
  };
  for (const Case& c : kCases) {
    ConfigDecodeResult r = DecodeConfig(c.text);
    EXPECT_EQ(c.rejected, r.error.has_value()) << c.text;
    EXPECT_EQ(c.url, r.config.Paths.DatabaseUrl) << c.text;
  }
  EXPECT_NE(std::string::npos,
            DecodeConfig(R"({"paths": {"databaseUrl": 1}})")
                .error->find("paths.databaseUrl"));
}

TEST(DecodeConfigTest, NullAndEmptyObjectGiveDefaults) {
  // null is accepted for the whole text, for a section and for an array.
  for (const char* text : {"null", " {} ", "{\"server\": null}",
                           "{\"server\": {\"trustedProxies\": null}}"}) {
    ConfigDecodeResult r = DecodeConfig(text);
    EXPECT_FALSE(r.error) << text;
    EXPECT_EQ(0, r.config.Server.Port) << text;
    EXPECT_TRUE(r.config.Server.TrustedProxies.empty()) << text;
    EXPECT_EQ(0, r.config.Options.NameMaxLength) << text;
  }
}

TEST(DecodeConfigTest, SyntaxErrorsRejectBeforeAnythingIsTaken) {
  // Two texts hold a valid port 1 ahead of the error, such as the one followed by a second value,
  // {}. The port still reads 0, so the whole text is checked before a value is stored.
  for (const char* text :
       {"", "   ", "{\"server\": {\"port\": 1}} {}", "{\"server\": {\"port\": 1}",
        "{\"server\": {\"port\": 01}}", "{'server': 1}", "{\"paths\": [}"}) {
    ConfigDecodeResult r = DecodeConfig(text);
    ASSERT_TRUE(r.error) << text;
    EXPECT_EQ(0, r.config.Server.Port) << text;
  }
  EXPECT_EQ("unexpected end of JSON input", *DecodeConfig("").error);
}

TEST(DecodeConfigTest, TypeErrorsRejectButDecodingGoesOn) {
  struct Case {
    const char* text;
  };
  // Integers must be written as such: 1e3 is rejected though it equals 1000, and
  // 9223372036854775808 is one above the 64-bit maximum. A top-level array, string or number is
  // rejected too.
  const Case kCases[] = {
      {R"({"server": {"port": "8080", "ipAddress": "kept"}})"},
      {R"({"server": {"ipAddress": {}, "port": 1}})"},
      {R"({"server": {"trustedProxies": [1], "port": 1}})"},
      {R"({"server": {"trustedProxies": "x", "port": 1}})"},
      {R"({"server": {"port": 1.5}})"},
      {R"({"server": {"port": 1e3}})"},
      {R"({"server": {"port": 9223372036854775808}})"},
      {R"({"server": 5})"},
      {"[]"},
      {"\"text\""},
      {"42"},
  };
  for (const Case& c : kCases) {
    ConfigDecodeResult r = DecodeConfig(c.text);
    EXPECT_TRUE(r.error) << c.text;
  }
  // The bad port comes first, yet ipAddress is still taken. The message names the key and the JSON
  // type that was found.
  ConfigDecodeResult r =
      DecodeConfig(R"({"server": {"port": "8080", "ipAddress": "kept"}})");
  EXPECT_EQ("kept", r.config.Server.IpAddress);
  EXPECT_NE(std::string::npos, r.error->find("server.port")) << *r.error;
  EXPECT_NE(std::string::npos, r.error->find("string")) << *r.error;
  // The lowest 64-bit value must come out exactly, although its digits without the sign would
  // overflow.
  EXPECT_EQ(std::numeric_limits<std::int64_t>::min(),
            DecodeConfig(R"({"server": {"port": -9223372036854775808}})")
                .config.Server.Port);
}

// The listener's guards: defaults when absent or null, integers otherwise.
TEST(DecodeConfigTest, ListenerGuardsHaveDefaults) {
  struct Case {
    const char* text;
    std::int64_t cap, head_timeout, grace;
    bool rejected;
  };
  // The numbers are cap, head timeout and grace, with defaults 256, 60 and 5. An explicit 0 is
  // kept, so it differs from an absent key. A wrong type sets the error and leaves the default:
  // the string "60" gives 60 only because that is the default.
  const Case kCases[] = {
      {"{}", 256, 60, 5, false},
      {R"({"server": {"maxConnectionsPerAddress": null}})", 256, 60, 5, false},
      {R"({"server": {"maxConnectionsPerAddress": 0, "headTimeoutSeconds": 0,
                      "shutdownGraceSeconds": 30}})",
       0, 0, 30, false},
      {R"({"server": {"MAXCONNECTIONSPERADDRESS": 8, "headtimeoutseconds": 1}})",
       8, 1, 5, false},
      {R"({"server": {"headTimeoutSeconds": "60"}})", 256, 60, 5, true},
      {R"({"server": {"maxConnectionsPerAddress": 1.5}})", 256, 60, 5, true},
  };
  for (const Case& c : kCases) {
    ConfigDecodeResult r = DecodeConfig(c.text);
    EXPECT_EQ(c.rejected, r.error.has_value()) << c.text;
    EXPECT_EQ(c.cap, r.config.Server.MaxConnectionsPerAddress) << c.text;
    EXPECT_EQ(c.head_timeout, r.config.Server.HeadTimeoutSeconds) << c.text;
    EXPECT_EQ(c.grace, r.config.Server.ShutdownGraceSeconds) << c.text;
  }
}

}  // namespace
}  // namespace parley
