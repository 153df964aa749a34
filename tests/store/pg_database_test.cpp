#include "store/pg_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/pg_connection_pool.h"
#include "store/pg_statements.h"
#include "store_fixture.h"
#include "testutil/pg_test_server.h"

namespace parley {
namespace {

using test::PgSide;
using test::PgTestServer;
using test::ReportPostgresSkipped;

using namespace std::string_literals;
using std::chrono::milliseconds;

// Each test gets a fresh database on the run's server, with both tables.
class PgDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    server_ = PgTestServer::Shared(&reason);
    if (server_ == nullptr) {
      ReportPostgresSkipped(reason);
      GTEST_SKIP() << reason;
    }
    url_ = server_->NewDatabase();
    db_ = std::make_unique<PgDatabase>(url_);
    db_->DbCreateTableMessages();
    db_->DbCreateTableUsers();
    side_ = std::make_unique<PgSide>(url_);
  }

  void Exec(const std::string& sql) { side_->Exec(sql); }
  std::vector<std::string> Column(const std::string& sql) {
    return side_->Column(sql);
  }
  std::string One(const std::string& sql) { return side_->One(sql); }

  std::vector<std::string> ListedIds() {
    std::vector<std::string> ids;
    for (const Listed& m : Listing(*db_)) ids.push_back(m.Id);
    return ids;
  }

  std::int64_t Version() { return db_->ChangeCount().value_or(-1); }

  PgTestServer* server_ = nullptr;
  std::string url_;
  std::unique_ptr<PgDatabase> db_;
  std::unique_ptr<PgSide> side_;
};

TEST_F(PgDatabaseTest, CreationMakesBothTablesAndTheChangeCount) {
  EXPECT_EQ(
      (std::vector<std::string>{
          "changes.slot integer NO ",
          "changes.n bigint NO ",
          "messages.id bigint NO ALWAYS",
          "messages.ip_address bytea NO ",
          "messages.content bytea NO ",
          "messages.created_at timestamp with time zone YES "
          "date_trunc('second'::text, now())",
          "schema_version.only_row boolean NO true",
          "schema_version.version bigint NO ",
          "users.id bigint NO ALWAYS",
          "users.ip_address bytea NO ",
          "users.username bytea NO ",
          "users.timezone bytea YES '\\x416d65726963612f4e65775f596f726b'::bytea",
          "users.created_at timestamp with time zone YES "
          "date_trunc('second'::text, now())",
      }),
      Column("SELECT table_name || '.' || column_name || ' ' || data_type || "
             "' ' || is_nullable || ' ' || coalesce(identity_generation, "
             "column_default, '') FROM information_schema.columns "
             "WHERE table_schema = 'public' "
             "ORDER BY table_name, ordinal_position"));
  EXPECT_EQ((std::vector<std::string>{
                "CREATE UNIQUE INDEX users_username_key ON public.users "
                "USING btree (username)",
                "CREATE INDEX users_ip_address ON public.users USING btree "
                "(ip_address)"}),
            Column("SELECT indexdef FROM pg_indexes WHERE tablename = 'users' "
                   "AND indexname <> 'users_pkey' ORDER BY indexname DESC"));
}

TEST_F(PgDatabaseTest, SecondCreationKeepsEveryRow) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hello"));
  db_ = std::make_unique<PgDatabase>(url_);
  testing::internal::CaptureStdout();
  db_->DbCreateTableMessages();
  db_->DbCreateTableUsers();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("Alice", db_->UserNameGet("10.0.0.1").value_or("<none>"));
  ASSERT_EQ(1u, Listing(*db_).size());
  EXPECT_EQ("hello", Listing(*db_)[0].Content);
}

// Servers that start at once create the tables together.
TEST_F(PgDatabaseTest, ConcurrentCreationsAllSucceed) {
  const std::string url = server_->NewDatabase();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&url] {
      PgDatabase db(url);
      db.DbCreateTableMessages();
      db.DbCreateTableUsers();
    });
  }
  for (std::thread& thread : threads) thread.join();
  PgSide side(url);
  EXPECT_EQ("4", side.One("SELECT count(*) FROM information_schema.tables "
                          "WHERE table_schema = 'public'"));
  EXPECT_EQ("1|1\n", side.Rows("SELECT count(*), max(version) FROM schema_version"));
}

TEST_F(PgDatabaseTest, UserAddIsFoundByAddressAndName) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  EXPECT_TRUE(db_->UserExists("10.0.0.1"));
  EXPECT_EQ("Alice", db_->UserNameGet("10.0.0.1").value_or("<none>"));
  EXPECT_EQ("America/New_York", db_->UserGetTimezone("10.0.0.1"));
  EXPECT_TRUE(db_->UserNameExists("Alice"));
  EXPECT_EQ("10.0.0.1",
            One("SELECT convert_from(ip_address, 'UTF8') FROM users"));

  EXPECT_FALSE(db_->UserExists("10.0.0.2"));
  EXPECT_FALSE(db_->UserNameGet("10.0.0.2").has_value());
  EXPECT_EQ("", db_->UserGetTimezone("10.0.0.2"));
}

TEST_F(PgDatabaseTest, UserNameGetAnswersBothLookUps) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->UserAdd("10.0.0.2", ""));
  Exec("INSERT INTO users (username, ip_address) "
       "VALUES ('later', '10.0.0.1')");
  EXPECT_EQ("Alice", db_->UserNameGet("10.0.0.1").value_or("<none>"));
  EXPECT_EQ("", db_->UserNameGet("10.0.0.2").value_or("<none>"));
  EXPECT_FALSE(db_->UserNameGet("10.0.0.3").has_value());

  Exec("DROP TABLE users");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(db_->UserNameGet("10.0.0.1").has_value());
  EXPECT_EQ("relation \"users\" does not exist\n"
            "relation \"users\" does not exist\n",
            testing::internal::GetCapturedStdout());
}

TEST_F(PgDatabaseTest, NamesAreCaseSensitive) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  EXPECT_FALSE(db_->UserNameExists("alice"));
  EXPECT_TRUE(db_->UserAdd("10.0.0.2", "alice"));
  EXPECT_EQ("alice", db_->UserNameGet("10.0.0.2").value_or("<none>"));
}

TEST_F(PgDatabaseTest, UserAddOfTakenNamePrintsUniqueError) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->UserAdd("10.0.0.2", "Bob"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(db_->UserAdd("10.0.0.3", "Alice"));
  EXPECT_FALSE(db_->UserNameChange("10.0.0.2", "Alice"));
  EXPECT_EQ(
      "duplicate key value violates unique constraint \"users_username_key\"\n"
      "duplicate key value violates unique constraint \"users_username_key\"\n",
      testing::internal::GetCapturedStdout());
  EXPECT_EQ("2", One("SELECT count(*) FROM users"));
  EXPECT_FALSE(db_->UserExists("10.0.0.3"));
  EXPECT_EQ("Bob", db_->UserNameGet("10.0.0.2").value_or("<none>"));
}

TEST_F(PgDatabaseTest, RenameAndZoneChangeApplyOnlyToTheirAddress) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db_->UserNameChange("10.0.0.1", "Alicia"));
  EXPECT_TRUE(db_->UserTimezoneSet("10.0.0.1", "Europe/Paris"));
  EXPECT_TRUE(db_->UserTimezoneSet("10.0.0.9", "Asia/Tokyo"));
  EXPECT_TRUE(db_->UserNameChange("10.0.0.9", "Nobody"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("Alicia", db_->UserNameGet("10.0.0.1").value_or("<none>"));
  EXPECT_EQ("Europe/Paris", db_->UserGetTimezone("10.0.0.1"));
  EXPECT_FALSE(db_->UserExists("10.0.0.9"));
  EXPECT_EQ("1", One("SELECT count(*) FROM users"));
}

TEST_F(PgDatabaseTest, NullTimezoneReadsAsEmpty) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  Exec("UPDATE users SET timezone = NULL");
  EXPECT_EQ("", db_->UserGetTimezone("10.0.0.1"));
  EXPECT_TRUE(db_->UserExists("10.0.0.1"));
}

TEST_F(PgDatabaseTest, TextsAreStoredByteForByte) {
  const std::string kTexts[] = {"", "a\0b"s, "\xff\xfe not UTF-8 \xc0",
                                "quote ' and \" and \\", "line\nbreak",
                                "$1 and '); DROP TABLE users; --"};
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    ASSERT_TRUE(db_->MessageAdd(kTexts[i], kTexts[i]));
    ASSERT_TRUE(db_->UserAdd(kTexts[i], kTexts[i]));
    ASSERT_TRUE(db_->UserTimezoneSet(kTexts[i], kTexts[i]));
  }
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", std::string_view()));
  std::vector<Listed> listed = Listing(*db_);
  ASSERT_EQ(std::size(kTexts) + 1, listed.size());
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    EXPECT_EQ(kTexts[i], listed[i].Content) << i;
    EXPECT_EQ(kTexts[i], listed[i].SenderIp) << i;
    EXPECT_EQ(kTexts[i], listed[i].SenderUsername) << i;
    EXPECT_EQ(kTexts[i], db_->UserNameGet(kTexts[i]).value_or("<none>")) << i;
    EXPECT_EQ(kTexts[i], db_->UserGetTimezone(kTexts[i])) << i;
    EXPECT_TRUE(db_->UserNameExists(kTexts[i])) << i;
  }
  EXPECT_EQ("", listed.back().Content);
  EXPECT_FALSE(db_->UserNameExists("a"));
  EXPECT_EQ("0", One("SELECT count(*) FROM messages WHERE content IS NULL"));
}

TEST_F(PgDatabaseTest, MessagesListInPostingOrderAndIdsAreNeverReused) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m1"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.2", "m2"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m3"));
  std::vector<Listed> listed = Listing(*db_);
  ASSERT_EQ(3u, listed.size());
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), ListedIds());
  EXPECT_EQ("m1", listed[0].Content);
  EXPECT_EQ("10.0.0.2", listed[1].SenderIp);
  EXPECT_EQ("m3", listed[2].Content);

  EXPECT_EQ(1, db_->MessageDeleteIfOwner("3", "10.0.0.1").deleted);
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m4"));
  EXPECT_EQ((std::vector<std::string>{"1", "2", "4"}), ListedIds());
  // An id given from outside is refused: the sequence alone hands them out.
  EXPECT_NE("", side_->TryExec("INSERT INTO messages (id, ip_address, "
                               "content) VALUES (5, 'x', 'y')"));
}

// The store's sessions may run in any zone: created_at is listed in UTC.
TEST_F(PgDatabaseTest, ListingFollowsRegistrationAndRenameInUtc) {
  Exec("ALTER DATABASE " + One("SELECT current_database()") +
       " SET timezone = 'Asia/Kathmandu'");
  db_->Close();
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hi"));
  const std::time_t after = std::time(nullptr);
  std::vector<Listed> listed = Listing(*db_);
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("1", listed[0].Id);
  EXPECT_EQ("10.0.0.1", listed[0].SenderIp);
  EXPECT_EQ("hi", listed[0].Content);
  EXPECT_EQ("", listed[0].SenderUsername);
  const auto utc = [](std::time_t t) {
    char text[32];
    std::tm tm;
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(text);
  };
  EXPECT_EQ(19u, listed[0].Timestamp.size());
  EXPECT_GE(listed[0].Timestamp, utc(before - 1));
  EXPECT_LE(listed[0].Timestamp, utc(after + 1));

  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  EXPECT_EQ("Alice", Listing(*db_)[0].SenderUsername);
  ASSERT_TRUE(db_->UserNameChange("10.0.0.1", "Alicia"));
  EXPECT_EQ("Alicia", Listing(*db_)[0].SenderUsername);
}

TEST_F(PgDatabaseTest, FillingStopsAtTheFirstNullColumn) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hi"));
  Exec("UPDATE messages SET created_at = NULL");
  std::vector<Listed> listed = Listing(*db_);
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("hi", listed[0].Content);
  EXPECT_EQ("", listed[0].Timestamp);
  EXPECT_EQ("", listed[0].SenderUsername);
}

TEST_F(PgDatabaseTest, SeveralUserRowsForOneAddressListTheMessageOncePerRow) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  Exec("INSERT INTO users (username, ip_address) "
       "VALUES ('Second', '10.0.0.1')");
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "twice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.2", "once"));
  std::vector<Listed> listed = Listing(*db_);
  ASSERT_EQ(3u, listed.size());
  EXPECT_EQ("1", listed[0].Id);
  EXPECT_EQ("Alice", listed[0].SenderUsername);
  EXPECT_EQ("1", listed[1].Id);
  EXPECT_EQ("Second", listed[1].SenderUsername);
  EXPECT_EQ("2", listed[2].Id);
  EXPECT_EQ(3, db_->MessagesCount());
  EXPECT_EQ("Alice", db_->UserNameGet("10.0.0.1").value_or("<none>"));

  std::vector<std::string> visited;
  db_->MessagesGet(
      "", [](const std::string&) {},
      [&visited](const Message& m) {
        visited.push_back(std::string(m.Id) + std::string(m.Content));
      });
  EXPECT_EQ((std::vector<std::string>{"1twice", "1twice", "2once"}), visited);
}

TEST_F(PgDatabaseTest, ListingForAViewerReadsItsZoneAndTheChangeCountFirst) {
  std::vector<std::string> events;
  const auto viewer = [&events](const PgDatabase::ViewerState& s) {
    events.push_back("zone " + s.zone + " @" + std::to_string(s.version));
  };
  const auto visit = [&events](const Message& m) {
    events.push_back(std::string(m.Content) + " " + std::string(m.Timestamp));
  };
  db_->MessagesGetForViewer("10.0.0.9", viewer, visit);
  EXPECT_EQ((std::vector<std::string>{"zone  @0"}), events);

  ASSERT_TRUE(db_->UserAdd("10.0.0.9", "viewer"));
  ASSERT_TRUE(db_->UserTimezoneSet("10.0.0.9", "Asia/Tokyo"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "a"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.9", "b"));
  const std::vector<Listed> listed = Listing(*db_);
  events.clear();
  db_->MessagesGetForViewer("10.0.0.9", viewer, visit);
  EXPECT_EQ((std::vector<std::string>{"zone Asia/Tokyo @4",
                                      "a " + listed[0].Timestamp,
                                      "b " + listed[1].Timestamp}),
            events);
  events.clear();
  db_->MessagesGetForViewer("10.0.0.8", viewer, visit);
  EXPECT_EQ("zone  @4", events.at(0));

  const std::optional<PgDatabase::ViewerState> state =
      db_->ReadViewer("10.0.0.9");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ("Asia/Tokyo", state->zone);
  EXPECT_EQ(4, state->version);
  EXPECT_EQ("", db_->ReadViewer("10.0.0.8").value().zone);
}

TEST_F(PgDatabaseTest, MessagesCountEqualsListingLength) {
  EXPECT_EQ(0, db_->MessagesCount());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(db_->MessageAdd("10.0.0." + std::to_string(i % 2), "m"));
    EXPECT_EQ(static_cast<std::int64_t>(Listing(*db_).size()),
              db_->MessagesCount());
  }
  ASSERT_TRUE(db_->UserAdd("10.0.0.0", "Zero"));
  Exec("INSERT INTO users (username, ip_address) VALUES ('Nul', '10.0.0.0')");
  EXPECT_EQ(8, db_->MessagesCount());
  EXPECT_EQ(8u, Listing(*db_).size());
}

TEST_F(PgDatabaseTest, MessageDeleteIfOwnerMatchesNumericTextsOfTheId) {
  struct Case {
    std::string id;
    const char* ip;
    std::int64_t want;
  };
  // Each case deletes the newest message, whose id is 12.
  const Case kCases[] = {
      {"12", "10.0.0.2", 0},     {"abc", "10.0.0.1", 0},
      {"", "10.0.0.1", 0},       {"13", "10.0.0.1", 0},
      {"12abc", "10.0.0.1", 0},  {"12.5", "10.0.0.1", 0},
      {"0x0C", "10.0.0.1", 0},   {"1e400", "10.0.0.1", 0},
      {"99999999999999999999", "10.0.0.1", 0},
      {"12\0"s, "10.0.0.1", 0},  {"12", "10.0.0.1", 1},
      {"12.0", "10.0.0.1", 1},   {"+12", "10.0.0.1", 1},
      {" 12 ", "10.0.0.1", 1},   {"012", "10.0.0.1", 1},
      {"1.2e1", "10.0.0.1", 1},  {"\t12\n", "10.0.0.1", 1},
  };
  for (const Case& c : kCases) {
    Exec("DELETE FROM messages; "
         "ALTER TABLE messages ALTER COLUMN id RESTART WITH 12");
    ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "mine"));
    ASSERT_EQ("12", One("SELECT id FROM messages"));
    testing::internal::CaptureStdout();
    PgDatabase::DeleteResult result = db_->MessageDeleteIfOwner(c.id, c.ip);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_FALSE(!result.status.ok()) << c.id;
    EXPECT_EQ(c.want, result.deleted) << '"' << c.id << "\" " << c.ip;
    EXPECT_EQ(c.want == 1 ? "0" : "1", One("SELECT count(*) FROM messages"))
        << c.id;
  }
  EXPECT_EQ(0, db_->MessageDeleteIfOwner("12", "10.0.0.1").deleted);
}

// Waits until the database server's clock has just passed a whole second,
// so that the following statements run within one second.
void waitForNextSecond(PgSide& side) {
  const std::string kNow = "SELECT floor(extract(epoch FROM clock_timestamp()))";
  const std::string start = side.One(kNow);
  while (side.One(kNow) == start) {
    std::this_thread::sleep_for(milliseconds(1));
  }
}

TEST_F(PgDatabaseTest, DeleteOldMessagesKeepsTheMessageExactlyThatOld) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "60 minutes"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "61 minutes"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "new"));
  waitForNextSecond(*side_);
  Exec("UPDATE messages SET created_at = date_trunc('second', now()) - "
       "interval '60 minutes' WHERE id = 1; "
       "UPDATE messages SET created_at = date_trunc('second', now()) - "
       "interval '61 minutes' WHERE id = 2");
  db_->DeleteOldMessages(60);
  EXPECT_EQ((std::vector<std::string>{"1", "3"}), ListedIds());
}

TEST_F(PgDatabaseTest, DeleteOldMessagesBelowOneRunsNoStatement) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "ancient"));
  Exec("UPDATE messages SET created_at = '2000-01-01 00:00:00+00'");
  db_->DeleteOldMessages(0);
  db_->DeleteOldMessages(-1);
  EXPECT_EQ(1u, Listing(*db_).size());

  PgDatabase broken(url_ + " dbname=no_such_database");
  testing::internal::CaptureStdout();
  broken.DeleteOldMessages(0);
  broken.DeleteOldMessages(-1);
  broken.DeleteOldMessages(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  broken.DeleteOldMessages(1);
  EXPECT_NE("", testing::internal::GetCapturedStdout());
}

TEST_F(PgDatabaseTest, DeleteOldMessagesWithHugeAgeDeletesNothing) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "old"));
  Exec("UPDATE messages SET created_at = '2000-01-01 00:00:00+00'");
  testing::internal::CaptureStdout();
  db_->DeleteOldMessages(std::numeric_limits<std::int64_t>::max());
  db_->DeleteOldMessages(std::int64_t{1} << 40);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1u, Listing(*db_).size());
}

TEST_F(PgDatabaseTest, MissingDatabasePrintsConnectionFailureAndRecovers) {
  const std::string name = "later_" + std::to_string(getpid());
  PgDatabase db(url_ + " dbname=" + name);
  testing::internal::CaptureStdout();
  db.DbCreateTableMessages();
  db.DbCreateTableUsers();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  testing::internal::CaptureStdout();
  EXPECT_FALSE(db.UserExists("10.0.0.1"));
  EXPECT_FALSE(db.UserNameGet("10.0.0.1").has_value());
  EXPECT_FALSE(db.UserAdd("10.0.0.1", "Alice"));
  EXPECT_TRUE(Listing(db).empty());
  EXPECT_EQ(0, db.MessagesCount());
  EXPECT_EQ((std::vector<std::string>{""}), db.UserNamesGet({"10.0.0.1"}));
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string kEnd = "FATAL:  database \"" + name + "\" does not exist\n";
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = printed.find('\n', at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(7u, lines) << printed;
  EXPECT_EQ(0u, printed.find("connection to server on socket")) << printed;
  EXPECT_EQ(printed.size() - kEnd.size(), printed.rfind(kEnd)) << printed;

  testing::internal::CaptureStdout();
  PgDatabase::DeleteResult result = db.MessageDeleteIfOwner("1", "10.0.0.1");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, result.deleted);
  EXPECT_NE(std::string::npos, result.status.text().find("does not exist"));

  Exec("CREATE DATABASE " + name);
  db.DbCreateTableMessages();
  db.DbCreateTableUsers();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db.UserAdd("10.0.0.1", "Alice"));
  EXPECT_TRUE(db.UserExists("10.0.0.1"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(PgDatabaseTest, MalformedConnectionStringPrintsLibpqsText) {
  PgDatabase db("dbname=parley bogus");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(db.UserExists("10.0.0.1"));
  EXPECT_EQ("missing \"=\" after \"bogus\" in connection info string\n",
            testing::internal::GetCapturedStdout());
}

TEST_F(PgDatabaseTest, LockHeldElsewhereFailsWritesAfterLockTimeout) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "committed"));
  Exec("BEGIN; LOCK TABLE messages IN EXCLUSIVE MODE; "
       "INSERT INTO messages (ip_address, content) VALUES ('x', 'pending')");

  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(db_->MessageAdd("10.0.0.1", "blocked"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ("canceling statement due to lock timeout\n",
            testing::internal::GetCapturedStdout());
  EXPECT_GE(waited, milliseconds(4500));
  EXPECT_LT(waited, milliseconds(8000));

  testing::internal::CaptureStdout();
  std::vector<Listed> listed = Listing(*db_);
  EXPECT_TRUE(db_->UserExists("10.0.0.1"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("committed", listed[0].Content);

  Exec("ROLLBACK");
  EXPECT_TRUE(db_->MessageAdd("10.0.0.1", "after"));
}

TEST_F(PgDatabaseTest, UserNamesGetAgreesWithUserNameGet) {
  const std::vector<std::string> kStored = {
      "10.0.0.1",   "quote\"d",     "back\\slash", "ctl\x01\x1f\x7f",
      "nul\0byte"s, "\xff\xfe",     "\xc0\x80 overlong", "tab\tand\nline",
      "unicode \u00e9", "{\"x\",NULL}", "",
  };
  for (std::size_t i = 0; i < kStored.size(); ++i) {
    ASSERT_TRUE(db_->UserAdd(kStored[i], "user" + std::to_string(i)));
  }
  // A second row of one address: the lowest id wins.
  Exec("INSERT INTO users (username, ip_address) "
       "VALUES ('later', '10.0.0.1')");

  std::vector<std::string> asked = kStored;
  asked.insert(asked.end(), {"10.0.0.1", "10.0.0.9", "nul"s, "nul\0"s, "\xff",
                             "QUOTE\"D", "10.0.0.1 ", "user1"});
  std::vector<std::string> want;
  for (const std::string& ip : asked) {
    want.push_back(db_->UserNameGet(ip).value_or(""));
  }
  EXPECT_EQ(want, db_->UserNamesGet(asked));
  EXPECT_EQ("user0", want[0]);
  EXPECT_EQ("user4", want[4]);
  EXPECT_EQ("user0", want[kStored.size()]);
  EXPECT_EQ("", want[kStored.size() + 1]);
  EXPECT_TRUE(db_->UserNamesGet({}).empty());
}

TEST_F(PgDatabaseTest, ConcurrentPostsAreStoredOnceInOrder) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 40;
  // Every fifth message is refused by a trigger.
  Exec("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN "
       "IF convert_from(NEW.content, 'UTF8') LIKE '%/bad' THEN "
       "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ "
       "LANGUAGE plpgsql; "
       "CREATE TRIGGER refuse BEFORE INSERT ON messages "
       "FOR EACH ROW EXECUTE FUNCTION refuse()");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &wrong] {
      const std::string ip = "10.0.1." + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        const bool bad = i % 5 == 4;
        const std::string content =
            std::to_string(i) + (bad ? "/bad" : "/good");
        if (db_->MessageAdd(ip, content) == bad) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, wrong.load());
  std::string want;
  for (int i = 0; i < kThreads * kPerThread / 5; ++i) want += "refused\n";
  EXPECT_EQ(want, printed);

  std::vector<std::string> seen(kThreads);
  for (const Listed& m : Listing(*db_)) {
    seen[std::stoi(m.SenderIp.substr(7))] += m.Content + " ";
  }
  std::string each;
  for (int i = 0; i < kPerThread; ++i) {
    if (i % 5 != 4) each += std::to_string(i) + "/good ";
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(each, seen[t]) << t;
}

TEST_F(PgDatabaseTest, ConcurrentWritesAllSucceed) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      const std::string ip = "10.0.1." + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        if (!db_->MessageAdd(ip, std::to_string(i))) ++failures;
        if (i % 10 == 0) {
          db_->UserExists(ip);
          db_->MessagesCount();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(kThreads * kPerThread, db_->MessagesCount());
  EXPECT_EQ(kThreads * kPerThread, Version());
}

TEST_F(PgDatabaseTest, CloseClosesIdleConnectionsAndLaterCallsReopen) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "before"));
  EXPECT_EQ(1u, db_->Pool().TEST_IdleCount());
  db_->Close();
  EXPECT_EQ(0u, db_->Pool().TEST_IdleCount());
  EXPECT_EQ(0u, db_->Pool().TEST_OpenCount());
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "after"));
  EXPECT_EQ(2, db_->MessagesCount());
}

// What raises the change count: every write that changed a row, and
// nothing else.
TEST_F(PgDatabaseTest, EveryWriteThatChangesARowRaisesTheChangeCount) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m"));
  Exec("UPDATE messages SET created_at = '2000-01-01 00:00:00+00'");
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m"));
  struct Case {
    const char* what;
    std::function<void(PgDatabase&)> run;
    int raise;
  };
  const Case kCases[] = {
      {"UserAdd", [](PgDatabase& db) { (void)db.UserAdd("10.0.0.2", "Bob"); },
       1},
      {"UserAdd of a taken name",
       [](PgDatabase& db) { (void)db.UserAdd("10.0.0.3", "Bob"); }, 0},
      {"UserNameChange",
       [](PgDatabase& db) { (void)db.UserNameChange("10.0.0.2", "Bobby"); }, 1},
      {"UserNameChange without a row",
       [](PgDatabase& db) { (void)db.UserNameChange("10.0.0.9", "X"); }, 0},
      {"UserTimezoneSet",
       [](PgDatabase& db) { (void)db.UserTimezoneSet("10.0.0.2", "UTC"); }, 1},
      {"UserTimezoneSet without a row",
       [](PgDatabase& db) { (void)db.UserTimezoneSet("10.0.0.9", "UTC"); }, 0},
      {"MessageAdd", [](PgDatabase& db) { (void)db.MessageAdd("x", "y"); }, 1},
      {"MessageDeleteIfOwner",
       [](PgDatabase& db) { (void)db.MessageDeleteIfOwner("2", "10.0.0.1"); },
       1},
      {"MessageDeleteIfOwner of nothing",
       [](PgDatabase& db) { (void)db.MessageDeleteIfOwner("2", "10.0.0.1"); },
       0},
      {"DeleteOldMessages", [](PgDatabase& db) { db.DeleteOldMessages(60); },
       1},
      {"DeleteOldMessages of nothing",
       [](PgDatabase& db) { db.DeleteOldMessages(60); }, 0},
      {"reads",
       [](PgDatabase& db) {
         db.UserExists("10.0.0.1");
         db.UserNameGet("10.0.0.1");
         Listing(db);
         db.MessagesCount();
         db.ReadViewer("10.0.0.1");
       },
       0},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : kCases) {
    const std::int64_t before = Version();
    c.run(*db_);
    EXPECT_EQ(before + c.raise, Version()) << c.what;
  }
  testing::internal::GetCapturedStdout();
}

// The listing and its change count come from one snapshot: two listings
// with the same count have the same rows, however the writes interleave.
TEST_F(PgDatabaseTest, AListingAndItsChangeCountAgree) {
  std::atomic<bool> done{false};
  std::thread writer([this, &done] {
    for (int i = 0; i < 300; ++i) {
      (void)db_->MessageAdd("10.0.0.1", std::to_string(i));
      if (i % 3 == 0) {
        (void)db_->MessageDeleteIfOwner(std::to_string(i), "10.0.0.1");
      }
    }
    done = true;
  });
  std::map<std::int64_t, std::string> seen;
  std::mutex mu;
  int mismatches = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        std::int64_t version = -1;
        std::string rows;
        db_->MessagesGetForViewer(
            "10.0.0.1",
            [&version](const PgDatabase::ViewerState& s) { version = s.version; },
            [&rows](const Message& m) {
              rows += std::string(m.Id) + ",";
            });
        std::lock_guard<std::mutex> lock(mu);
        auto [it, added] = seen.emplace(version, rows);
        if (!added && it->second != rows) ++mismatches;
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0, mismatches);
  EXPECT_GT(seen.size(), 1u);
}

// What the caches of a server see of its store: the state of a listing, the
// user rows and the count, as another server (another store object on the
// same database) writes.
TEST_F(PgDatabaseTest, TheStateMovesWithEveryWriteOfAnyServerAndOnlyThen) {
  PgDatabase other(url_);
  const auto state_of_listing = [this](std::string* zone) {
    StoreState seen;
    EXPECT_TRUE(db_->MessagesGetWithState(
        "10.0.0.1",
        [&](const std::string& z, const StoreState& state) {
          *zone = z;
          seen = state;
          return false;  // the state alone
        },
        [](const Message&) { ADD_FAILURE() << "visited without asking"; }));
    return seen;
  };
  std::string zone;
  const StoreState empty = state_of_listing(&zone);
  EXPECT_TRUE(empty.known);
  EXPECT_TRUE(empty.SameAs(state_of_listing(&zone)));
  const Store::UserRowsRead first = db_->UserRowsGet();
  ASSERT_NE(nullptr, first.rows);
  EXPECT_TRUE(first.rows->state.SameAs(empty));
  EXPECT_EQ(first.rows, db_->UserRowsGet().rows);  // unchanged: the same rows
  EXPECT_EQ(0, db_->MessagesCount());

  struct Write {
    const char* what;
    std::function<bool()> run;
  };
  const Write kWrites[] = {
      {"registration", [&] { return other.UserAdd("10.0.0.1", "ann"); }},
      {"post", [&] { return other.MessageAdd("10.0.0.1", "hi"); }},
      {"zone change", [&] { return other.UserTimezoneSet("10.0.0.1", "Asia/Tokyo"); }},
      {"rename", [&] { return other.UserNameChange("10.0.0.1", "anna"); }},
      {"delete", [&] { return other.MessageDeleteIfOwner("1", "10.0.0.1").deleted == 1; }},
  };
  StoreState last = empty;
  std::shared_ptr<const UserRows> last_rows = first.rows;
  for (const Write& w : kWrites) {
    ASSERT_TRUE(w.run()) << w.what;
    const StoreState now = state_of_listing(&zone);
    EXPECT_FALSE(now.SameAs(last)) << w.what;
    const Store::UserRowsRead rows = db_->UserRowsGet();
    ASSERT_NE(nullptr, rows.rows) << w.what;
    EXPECT_NE(last_rows, rows.rows) << w.what;
    EXPECT_TRUE(rows.rows->state.SameAs(now)) << w.what;
    EXPECT_EQ(zone, rows.rows->ZoneOf("10.0.0.1")) << w.what;
    EXPECT_EQ(static_cast<std::int64_t>(Listing(*db_).size()), db_->MessagesCount())
        << w.what;
    last = now;
    last_rows = rows.rows;
  }
  EXPECT_EQ("anna", last_rows->NameOf("10.0.0.1"));
  EXPECT_EQ("Asia/Tokyo", last_rows->ZoneOf("10.0.0.1"));
  EXPECT_EQ(0, db_->MessagesCount());
  // A write that changes no row is no new state.
  ASSERT_TRUE(other.UserNameChange("10.9.9.9", "nobody"));
  EXPECT_EQ(0, other.MessageDeleteIfOwner("99", "10.0.0.1").deleted);
  EXPECT_TRUE(state_of_listing(&zone).SameAs(last));
  EXPECT_EQ(last_rows, db_->UserRowsGet().rows);
}

TEST_F(PgDatabaseTest, AListingWithItsStateVisitsWhatBeginAsksFor) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "ann"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "one"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.2", "two"));
  std::vector<std::string> contents;
  std::string zone;
  EXPECT_TRUE(db_->MessagesGetWithState(
      "10.0.0.1",
      [&](const std::string& z, const StoreState& state) {
        zone = z;
        EXPECT_TRUE(state.known);
        return true;
      },
      [&](const Message& m) { contents.emplace_back(m.Content); }));
  EXPECT_EQ("America/New_York", zone);
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), contents);
}

TEST_F(PgDatabaseTest, StateReadsFailPrintedWhenTheDatabaseIsGone) {
  PgDatabase gone(url_ + " dbname=gone_" + std::to_string(getpid()));
  testing::internal::CaptureStdout();
  bool began = false;
  EXPECT_FALSE(gone.MessagesGetWithState(
      "10.0.0.1", [&](const std::string&, const StoreState&) { return began = true; },
      [](const Message&) {}));
  const Store::UserRowsRead rows = gone.UserRowsGet();
  EXPECT_EQ(0, gone.MessagesCount());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(began);
  EXPECT_EQ(nullptr, rows.rows);
  EXPECT_NE("", rows.failure);
  EXPECT_EQ(3, std::count(out.begin(), out.end(), '\n')) << out;
  EXPECT_NE(std::string::npos, out.find("gone_")) << out;
}

TEST_F(PgDatabaseTest, UserWritesCountsThisStoresWritesOfUserRowsAndSections) {
  const std::uint64_t before = db_->UserWrites();
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "ann"));
  ASSERT_TRUE(db_->UserNameChange("10.0.0.1", "anna"));
  ASSERT_TRUE(db_->UserTimezoneSet("10.0.0.1", "UTC"));
  ASSERT_TRUE(db_->RunAtomically([](StoreSection& s) { (void)s.UserExists("x"); }));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "not a user row"));
  PgDatabase other(url_);
  ASSERT_TRUE(other.UserAdd("10.0.0.2", "bo"));
  EXPECT_EQ(before + 4, db_->UserWrites());
}

class PgConnectionPoolTest : public PgDatabaseTest {};

TEST_F(PgConnectionPoolTest, KeepsAtMostMaxIdleAndOpensAtMostMaxOpen) {
  PgConnectionPool::Options options;
  options.max_idle = 2;
  options.max_open = 3;
  options.wait = milliseconds(200);
  PgConnectionPool pool(url_, options);
  {
    PgConnectionPool::Handle a = pool.Acquire();
    PgConnectionPool::Handle b = pool.Acquire();
    PgConnectionPool::Handle c = pool.Acquire();
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_NE(a.conn(), b.conn());
    EXPECT_EQ(3u, pool.TEST_OpenCount());
    const auto start = std::chrono::steady_clock::now();
    PgConnectionPool::Handle d = pool.Acquire();
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ("no database connection free within 200 ms", d.failure());
  }
  EXPECT_EQ(2u, pool.TEST_IdleCount());
  EXPECT_EQ(2u, pool.TEST_OpenCount());
  pool.Close();
  EXPECT_EQ(0u, pool.TEST_IdleCount());
  EXPECT_TRUE(pool.Acquire().ok());
  EXPECT_EQ(1u, pool.TEST_IdleCount());
}

TEST_F(PgConnectionPoolTest, AWaitingAcquireGetsTheConnectionReturned) {
  PgConnectionPool::Options options;
  options.max_open = 1;
  PgConnectionPool pool(url_, options);
  std::optional<PgConnectionPool::Handle> held(pool.Acquire());
  ASSERT_TRUE(held->ok());
  PGconn* const conn = held->conn();
  std::thread releaser([&held] {
    std::this_thread::sleep_for(milliseconds(100));
    held.reset();
  });
  PgConnectionPool::Handle next = pool.Acquire();
  releaser.join();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(conn, next.conn());
}

TEST_F(PgConnectionPoolTest, NewConnectionsGetTheDefaultsUnlessTheStringSetsThem) {
  const auto setting = [](PgConnectionPool& pool, const char* name) {
    PgConnectionPool::Handle handle = pool.Acquire();
    EXPECT_TRUE(handle.ok()) << handle.failure();
    return std::string(handle.ok() ? PQparameterStatus(handle.conn(), name)
                                   : "");
  };
  PgConnectionPool pool(url_);
  EXPECT_EQ("parley", setting(pool, "application_name"));
  {
    PgConnectionPool::Handle handle = pool.Acquire();
    std::string failure;
    std::optional<PgResult> result =
        handle.ExecText("SHOW lock_timeout", &failure);
    ASSERT_TRUE(result.has_value()) << failure;
    EXPECT_EQ("5s", std::string(PQgetvalue(result->get(), 0, 0)));
  }
  PgConnectionPool own(url_ + " application_name=other");
  EXPECT_EQ("other", setting(own, "application_name"));
}

// A server restart (here: the server ending the sessions) leaves the idle
// connections closed; the next statements take new ones, unnoticed.
TEST_F(PgConnectionPoolTest, ClosedIdleConnectionsAreReplacedUnnoticed) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] { (void)db_->MessageAdd("10.0.0.1", "x"); });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_GE(db_->Pool().TEST_IdleCount(), 1u);
  Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
       "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  std::this_thread::sleep_for(milliseconds(100));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db_->MessageAdd("10.0.0.1", "after"));
  EXPECT_EQ(5, db_->MessagesCount());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(PgFailureTextTest, IsOneLine) {
  PGconn* conn = PQconnectdb("host=/nonexistent/dir port=1");
  const std::string text = PgFailureText(conn, nullptr);
  PQfinish(conn);
  EXPECT_EQ(std::string::npos, text.find('\n'));
  EXPECT_EQ(std::string::npos, text.find('\t'));
  EXPECT_EQ(0u, text.find("connection to server on socket "
                          "\"/nonexistent/dir/.s.PGSQL.1\" failed: "
                          "No such file or directory Is the server running"))
      << text;
}

class PgAtomicTest : public PgDatabaseTest {
 protected:
  // A section's operations beyond StoreSection's.
  static PgSession& Pg(StoreSection& s) { return static_cast<PgSession&>(s); }
};

TEST_F(PgAtomicTest, TheLockKeyIsTheOneTheSectionsTake) {
  EXPECT_NE(std::string::npos,
            kPgBeginAtomic.find(std::to_string(kPgAtomicLockKey)));
  EXPECT_NE(std::string::npos,
            kPgCreateUsers.find(std::to_string(kPgSchemaLockKey)));
}

// Sections of two stores (two servers) on one database run one at a time:
// read-modify-write cycles lose no update, and of the registrations of one
// name exactly one succeeds, with no UNIQUE failure to fall back on.
TEST_F(PgAtomicTest, SectionsOfTwoStoresRunOneAtATime) {
  PgDatabase other(url_);
  PgDatabase* const stores[] = {db_.get(), &other};
  ASSERT_TRUE(db_->UserAdd("counter", "counter"));
  ASSERT_TRUE(db_->UserTimezoneSet("counter", "0"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> registered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PgDatabase& db = *stores[t % 2];
      for (int round = 0; round < kRounds; ++round) {
        const std::string ip = std::to_string(t) + "/" + std::to_string(round);
        const std::string name = "race" + std::to_string(round);
        bool mine = false;
        const bool committed = db.RunAtomically([&](StoreSection& s) {
          const int n = std::stoi(Pg(s).UserGetTimezone("counter"));
          (void)s.UserTimezoneSet("counter", std::to_string(n + 1));
          if (s.UserNameExists(name)) return;
          mine = s.UserExists(ip) ? s.UserNameChange(ip, name)
                                  : s.UserAdd(ip, name);
          (void)Pg(s).MessageAdd(ip, "registered");
        });
        if (!committed) ++failed;
        if (committed && mine) ++registered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(kRounds, registered.load());
  EXPECT_EQ(std::to_string(kThreads * kRounds),
            db_->UserGetTimezone("counter"));
}

TEST_F(PgAtomicTest, ASectionWhoseWriteFailsKeepsNothing) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  const std::int64_t version = Version();
  testing::internal::CaptureStdout();
  bool first = false;
  bool second = true;
  EXPECT_FALSE(db_->RunAtomically([&](StoreSection& s) {
    first = s.UserAdd("10.0.0.2", "Bob");
    second = s.UserAdd("10.0.0.3", "Alice");
  }));
  EXPECT_EQ(
      "duplicate key value violates unique constraint \"users_username_key\"\n",
      testing::internal::GetCapturedStdout());
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(db_->UserExists("10.0.0.2"));
  EXPECT_EQ(version, Version());
  // The connection went back to the pool in a usable state.
  EXPECT_TRUE(db_->RunAtomically(
      [](StoreSection& s) { (void)s.UserAdd("10.0.0.2", "Bob"); }));
  EXPECT_EQ("Bob", db_->UserNameGet("10.0.0.2").value_or("<none>"));
}

TEST_F(PgAtomicTest, ASectionSeesItsOwnWritesAndCommitsThemTogether) {
  EXPECT_TRUE(db_->RunAtomically([](StoreSection& s) {
    EXPECT_FALSE(s.UserExists("10.0.0.1"));
    EXPECT_TRUE(s.UserAdd("10.0.0.1", "Alice"));
    EXPECT_TRUE(s.UserExists("10.0.0.1"));
    EXPECT_TRUE(s.UserTimezoneSet("10.0.0.1", "Europe/Paris"));
    EXPECT_TRUE(Pg(s).MessageAdd("10.0.0.1", "hi"));
  }));
  EXPECT_EQ("Europe/Paris", db_->UserGetTimezone("10.0.0.1"));
  EXPECT_EQ(1, db_->MessagesCount());
}

TEST_F(PgAtomicTest, ALockHeldElsewhereFailsTheSectionAfterTheWait) {
  PgConnectionPool::Options options;
  options.wait = milliseconds(300);
  PgDatabase db(url_, options);
  Exec("SELECT pg_advisory_lock(" + std::to_string(kPgAtomicLockKey) + ")");
  testing::internal::CaptureStdout();
  // The body runs all the same, every statement failing with the text.
  bool taken = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(db.RunAtomically(
      [&taken](StoreSection& s) { taken = s.UserNameExists("Alice"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  EXPECT_FALSE(taken);
  // A body that ran no statement has the failure printed for it.
  bool ran = false;
  EXPECT_FALSE(db.RunAtomically([&ran](StoreSection&) { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ("canceling statement due to lock timeout\n"
            "canceling statement due to lock timeout\n",
            testing::internal::GetCapturedStdout());
  // Statements outside sections do not wait for it.
  EXPECT_TRUE(db.UserAdd("10.0.0.1", "Alice"));
  Exec("SELECT pg_advisory_unlock(" + std::to_string(kPgAtomicLockKey) + ")");
  EXPECT_TRUE(db.RunAtomically(
      [&taken](StoreSection& s) { taken = s.UserNameExists("Alice"); }));
  EXPECT_TRUE(taken);
}

TEST_F(PgAtomicTest, AnExceptionInASectionRollsItBack) {
  EXPECT_THROW((void)db_->RunAtomically([](StoreSection& s) {
    (void)s.UserAdd("10.0.0.1", "Alice");
    throw std::runtime_error("out of memory");
  }),
               std::runtime_error);
  EXPECT_FALSE(db_->UserExists("10.0.0.1"));
  EXPECT_TRUE(db_->RunAtomically(
      [](StoreSection& s) { (void)s.UserAdd("10.0.0.1", "Alice"); }));
}

// As a registration runs it: each statement prints the connection's
// failure and yields its empty result.
TEST_F(PgAtomicTest, ASectionWithoutAServerRunsOnFailingStatements) {
  PgDatabase db(url_ + " dbname=no_such_database");
  testing::internal::CaptureStdout();
  bool taken = true;
  bool stored = true;
  EXPECT_FALSE(db.RunAtomically([&](StoreSection& s) {
    taken = s.UserNameExists("Alice");
    stored = s.UserExists("10.0.0.1") ? s.UserNameChange("10.0.0.1", "Alice")
                                      : s.UserAdd("10.0.0.1", "Alice");
  }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(taken);
  EXPECT_FALSE(stored);
  EXPECT_EQ(3, std::count(out.begin(), out.end(), '\n')) << out;
  EXPECT_NE(std::string::npos,
            out.find("database \"no_such_database\" does not exist"))
      << out;
}

// On a direct connection the statements stay prepared under their names
// and the lock time-out comes with the connection (through a pooler, see
// tests/e2e/pgbouncer_test.cpp).
TEST_F(PgDatabaseTest, ADirectConnectionKeepsNamedStatementsAndItsLockTimeout) {
  PgConnectionPool pool(url_);
  PgConnectionPool::Handle handle = pool.Acquire();
  ASSERT_TRUE(handle.ok()) << handle.failure();
  EXPECT_FALSE(handle.pooled());
  std::string failure;
  ASSERT_TRUE(handle.Exec(kPgUserExists, {PgParam::Bytes("10.0.0.1")}, &failure)
                  .has_value())
      << failure;
  std::optional<PgResult> prepared = handle.ExecText(
      "SELECT count(*) FROM pg_prepared_statements "
      "WHERE name = 'parley_user_exists'",
      &failure);
  ASSERT_TRUE(prepared.has_value()) << failure;
  EXPECT_STREQ("1", PQgetvalue(prepared->get(), 0, 0));
  std::optional<PgResult> timeout = handle.ExecText("SHOW lock_timeout", &failure);
  ASSERT_TRUE(timeout.has_value()) << failure;
  EXPECT_STREQ("5s", PQgetvalue(timeout->get(), 0, 0));
}

// A server of the test's own, stopped and started again under the store.
TEST(PgRestartTest, TheStoreRecoversWhenTheServerComesBack) {
  char pattern[] = "/tmp/parley_pg_restart_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  chmod(pattern, 0755);
  std::string reason;
  std::unique_ptr<PgTestServer> server = PgTestServer::Start(pattern, &reason);
  if (server == nullptr) {
    ReportPostgresSkipped(reason);
    GTEST_SKIP() << reason;
  }
  PgDatabase db(server->url());
  db.DbCreateTableMessages();
  db.DbCreateTableUsers();
  ASSERT_TRUE(db.UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db.MessageAdd("10.0.0.1", "before"));

  // Restarted while the connections were idle: nothing shows.
  ASSERT_TRUE(server->Restart());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db.MessageAdd("10.0.0.1", "after a restart"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  // Down: every operation fails and says so; writes report it.
  ASSERT_TRUE(server->Stop());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(db.MessageAdd("10.0.0.1", "lost"));
  EXPECT_FALSE(db.UserExists("10.0.0.1"));
  EXPECT_TRUE(Listing(db).empty());
  EXPECT_FALSE(db.RunAtomically([](StoreSection&) {}));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(4, std::count(printed.begin(), printed.end(), '\n')) << printed;
  EXPECT_NE(std::string::npos, printed.find("connection to server")) << printed;
  EXPECT_TRUE(
      !db.MessageDeleteIfOwner("1", "10.0.0.1").status.ok());

  // Back: the same store goes on.
  ASSERT_TRUE(server->Restart());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db.MessageAdd("10.0.0.1", "back"));
  EXPECT_EQ("Alice", db.UserNameGet("10.0.0.1").value_or("<none>"));
  std::vector<std::string> contents;
  for (const Listed& m : Listing(db)) contents.push_back(m.Content);
  EXPECT_EQ((std::vector<std::string>{"before", "after a restart", "back"}),
            contents);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

}  // namespace
}  // namespace parley
