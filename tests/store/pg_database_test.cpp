/*
 * Runs the PostgreSQL store and its connection pool against a live server and compares the results
 * with what a second connection, outside the store, sees in the database. Much of it turns on the
 * change count: writes raise it, and a listing read with a given count must have the rows that
 * belong to it. Fixture tests get a new database with its tables made, so ids start at 1 and the
 * count at 0, and the expected numbers depend on that. Failures are checked through captured
 * standard output, one line for a failed operation. The restart test starts its own server because
 * it stops it.
 */
#include "store/pg_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg_fixture.h"
#include "store/pg_connection_pool.h"
#include "store/pg_statements.h"
#include "store_fixture.h"
#include "testutil/pg_test_server.h"

namespace parley {
namespace {

using test::PgSide;
using test::PgTestServer;
using test::ReportPostgresSkipped;

using std::chrono::milliseconds;

TEST_F(PgDatabaseTest, CreationMakesBothTablesAndTheChangeCount) {
  // A row reads table.column, type, nullability, then the identity kind or, failing that, the
  // default. Columns with neither end in a space, which the expected strings must keep. A changed
  // column or default has to be changed here too.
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
  // Descending name order puts users_username_key before users_ip_address. The address index is
  // not unique, so the schema itself does not stop two rows from sharing an address; user names
  // are held unique by the server.
  EXPECT_EQ((std::vector<std::string>{
                "CREATE UNIQUE INDEX users_username_key ON public.users "
                "USING btree (username)",
                "CREATE INDEX users_ip_address ON public.users USING btree "
                "(ip_address)"}),
            Column("SELECT indexdef FROM pg_indexes WHERE tablename = 'users' "
                   "AND indexname <> 'users_pkey' ORDER BY indexname DESC"));
}

// Servers that start at once create the tables together.
TEST_F(PgDatabaseTest, ConcurrentCreationsAllSucceed) {
  // The fixture's database already has its tables, so the race needs a new one in which none of
  // the eight threads finds them made.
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
  // The four are changes, messages, schema_version and users. The single schema_version row at
  // version 1 shows that eight creators did not record the version eight times.
  EXPECT_EQ("4", side.One("SELECT count(*) FROM information_schema.tables "
                          "WHERE table_schema = 'public'"));
  EXPECT_EQ("1|1\n", side.Rows("SELECT count(*), max(version) FROM schema_version"));
}

// The identity column alone hands out ids (the contract's cases list them).
TEST_F(PgDatabaseTest, AnIdGivenFromOutsideIsRefused) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m1"));
  // TryExec gives back the error text, so a non-empty string means the insert was refused. The
  // statement goes over the side connection, past the store, which makes the column's ALWAYS
  // identity the thing that refuses it.
  EXPECT_NE("", side_->TryExec("INSERT INTO messages (id, ip_address, "
                               "content) VALUES (5, 'x', 'y')"));
  EXPECT_EQ((std::vector<std::string>{"1"}), ListedIds());
}

// Both callbacks append to one list, so its order shows that the viewer's state arrives before the
// first message.
TEST_F(PgDatabaseTest, ListingForAViewerReadsItsZoneAndTheChangeCountFirst) {
  std::vector<std::string> events;
  const auto viewer = [&events](const PgDatabase::ViewerState& s) {
    events.push_back("zone " + s.zone + " @" + std::to_string(s.version));
  };
  const auto visit = [&events](const Message& m) {
    events.push_back(std::string(m.Content) + " " + std::string(m.Timestamp));
  };
  db_->MessagesGetForViewer("10.0.0.9", viewer, visit);
  // With no messages and no such user the viewer callback still runs once, with an empty zone and
  // count 0.
  EXPECT_EQ((std::vector<std::string>{"zone  @0"}), events);

  ASSERT_TRUE(db_->UserAdd("10.0.0.9", "viewer"));
  ASSERT_TRUE(db_->UserTimezoneSet("10.0.0.9", "Asia/Tokyo"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "a"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.9", "b"));
  const std::vector<Listed> listed = Listing(*db_);
  events.clear();
  db_->MessagesGetForViewer("10.0.0.9", viewer, visit);
  // The count is 4 after four writes: the user, the zone and two messages. The timestamps must
  // equal those of Listing, which is given no viewer, so the viewer's zone does not shift them
  // here.
  EXPECT_EQ((std::vector<std::string>{"zone Asia/Tokyo @4",
                                      "a " + listed[0].Timestamp,
                                      "b " + listed[1].Timestamp}),
            events);
  events.clear();
  db_->MessagesGetForViewer("10.0.0.8", viewer, visit);
  // An address without a user row yields an empty zone, not the column's default. Two messages
  // follow in the list, hence the look at the first entry alone.
  EXPECT_EQ("zone  @4", events.at(0));

  const std::optional<PgDatabase::ViewerState> state =
      db_->ReadViewer("10.0.0.9");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ("Asia/Tokyo", state->zone);
  EXPECT_EQ(4, state->version);
  // An unknown address is a successful read with an empty zone; value() would throw if it came
  // back as a missing result.
  EXPECT_EQ("", db_->ReadViewer("10.0.0.8").value().zone);
}

TEST_F(PgDatabaseTest, MalformedConnectionStringPrintsLibpqsText) {
  // Capture starts after the construction, so the text must come from the first statement: a bad
  // string is reported when a connection is needed.
  PgDatabase db("dbname=parley bogus");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(db.UserExists("10.0.0.1"));
  EXPECT_EQ("missing \"=\" after \"bogus\" in connection info string\n",
            testing::internal::GetCapturedStdout());
}

// What raises the change count: every write that changed a row, and
// nothing else.
TEST_F(PgDatabaseTest, EveryWriteThatChangesARowRaisesTheChangeCount) {
  // Sets up message 1, dated back to 2000, and message 2, dated now. The age-based delete further
  // down can then remove the first and leave newer ones alone.
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m"));
  Exec("UPDATE messages SET created_at = '2000-01-01 00:00:00+00'");
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m"));
  struct Case {
    const char* what;
    std::function<void(PgDatabase&)> run;
    int raise;
  };
  // The cases share one database and run in order. Bob must exist before his name can be taken,
  // message 2 must be deleted once before deleting it finds nothing, and the first
  // DeleteOldMessages uses up the old message. Moving or inserting a case can change what the
  // later ones should raise.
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
  // Output is captured to keep it out of the test log and then dropped; the loop judges by the
  // count alone.
  testing::internal::CaptureStdout();
  for (const Case& c : kCases) {
    // The count is read anew for each case, so one wrong raise does not carry over into the cases
    // after it.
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
    // Round i adds the message with id i + 1, and every third round deletes id i, the message of
    // the round before. Round 3 adds id 4 and deletes id 3; round 0 finds no id 0. Deletes between
    // the adds matter, since a listing that mixed two moments could then show a wrong set of rows.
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
        // The two callbacks fill the count and the ids from one call. Taking them from two calls
        // would let a write fall between them and report mismatches that are not the store's.
        db_->MessagesGetForViewer(
            "10.0.0.1",
            [&version](const PgDatabase::ViewerState& s) { version = s.version; },
            [&rows](const Message& m) {
              rows += std::string(m.Id) + ",";
            });
        // The lock covers the shared map and the mismatch counter, not the listing, so the readers
        // still overlap with each other and with the writer.
        std::lock_guard<std::mutex> lock(mu);
        // emplace keeps the first rows seen for a count and leaves them alone later. If one reader
        // stored "1,2," under some count and another reads "1,2,4," with the same count, that is a
        // mismatch.
        auto [it, added] = seen.emplace(version, rows);
        if (!added && it->second != rows) ++mismatches;
      }
    });
  }
  // The writer sets `done` as its last step and the readers loop until they see it, so it is
  // joined first. The map and counter are read after all threads have ended and need no lock.
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(0, mismatches);
  // With a single count seen, agreement would prove little; at least two show that the readers ran
  // while the data moved.
  EXPECT_GT(seen.size(), 1u);
}

// What the caches of a server see of its store: the state of a listing, the
// user rows and the count, as another server (another store object on the
// same database) writes.
TEST_F(PgDatabaseTest, TheStateMovesWithEveryWriteOfAnyServerAndOnlyThen) {
  PgDatabase other(url_);
  // Returning false from the begin callback ends the read after the zone and state, so a visit to
  // any message is a failure.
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
  // Compares pointers, not contents: with nothing written in between, the store must hand out the
  // very same object.
  EXPECT_EQ(first.rows, db_->UserRowsGet().rows);  // unchanged: the same rows
  EXPECT_EQ(0, db_->MessagesCount());

  struct Write {
    const char* what;
    std::function<bool()> run;
  };
  // All of these go through `other`, so db_ cannot learn of them from its own calls. Order
  // matters: the user must exist before the zone change and rename, and the delete names id 1, the
  // message just posted.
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
    // The listing's state is read first and the user rows after it, with no write between, so the
    // two must match. `last` and `last_rows` then move on, so each write is compared with the one
    // before it.
    const StoreState now = state_of_listing(&zone);
    EXPECT_FALSE(now.SameAs(last)) << w.what;
    const Store::UserRowsRead rows = db_->UserRowsGet();
    ASSERT_NE(nullptr, rows.rows) << w.what;
    // New rows are expected even after a post or a delete, which touch no user: the rows carry the
    // state of the whole store, not of the users table alone.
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
  // Renaming an unknown address still returned true above, and deleting an unknown id reports 0
  // rows. Success therefore does not imply a new state; the checks below expect the old state and
  // the same rows object.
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
  // libpq lets a later keyword override an earlier one, so the appended dbname wins over the one
  // in url_. The process id makes it unlikely that such a database exists.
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
  // One line from each of the three calls. UserRowsGet both prints its failure and returns it,
  // with null rows; MessagesCount has just 0 to return, the same as for an empty table.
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
  // Four are the user, the rename, the zone and the section, which counts although it only read.
  // The message and the user added through `other` do not count.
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
    // All three connections are out, so the fourth Acquire waits the full 200 ms and then returns
    // a handle that holds a failure text instead of a connection.
    PgConnectionPool::Handle d = pool.Acquire();
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ("no database connection free within 200 ms", d.failure());
  }
  // Leaving the block returned three connections; two fit under max_idle and the third was closed,
  // so open and idle are both 2.
  EXPECT_EQ(2u, pool.TEST_IdleCount());
  EXPECT_EQ(2u, pool.TEST_OpenCount());
  pool.Close();
  EXPECT_EQ(0u, pool.TEST_IdleCount());
  // Close empties the pool but does not end its use. The temporary handle goes back at the end of
  // this statement, which leaves one idle connection.
  EXPECT_TRUE(pool.Acquire().ok());
  EXPECT_EQ(1u, pool.TEST_IdleCount());
}

TEST_F(PgConnectionPoolTest, AWaitingAcquireGetsTheConnectionReturned) {
  PgConnectionPool::Options options;
  options.max_open = 1;
  PgConnectionPool pool(url_, options);
  // The optional lets the other thread end the handle's life with reset(), which is what returns
  // the connection. The main thread does not touch `held` again until that thread is joined, or
  // ever after.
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
  // With max_open at 1, the same PGconn shows that the returned connection was passed on rather
  // than replaced.
  EXPECT_EQ(conn, next.conn());
}

TEST_F(PgConnectionPoolTest, NewConnectionsGetTheDefaultsUnlessTheStringSetsThem) {
  const auto setting = [](PgConnectionPool& pool, const char* name) {
    PgConnectionPool::Handle handle = pool.Acquire();
    EXPECT_TRUE(handle.ok()) << handle.failure();
    // PQparameterStatus points into memory of the connection, so the value is copied to a string
    // while the handle is still held.
    return std::string(handle.ok() ? PQparameterStatus(handle.conn(), name)
                                   : "");
  };
  PgConnectionPool pool(url_);
  EXPECT_EQ("parley", setting(pool, "application_name"));
  {
    PgConnectionPool::Handle handle = pool.Acquire();
    std::string failure;
    // The server does not report lock_timeout to clients on its own as it does application_name,
    // so it has to be asked for.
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
  // Ends all sessions on this database except the one asking, which is the side connection; the
  // store's idle connections are closed without its knowledge.
  Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
       "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  // The sessions are gone once the server no longer lists them.
  const std::string kOthers =
      "SELECT count(*) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // pg_terminate_backend only sends a signal, so the sessions may outlive the call. Going on too
  // early could let a statement run on a connection not yet closed, and the test would prove
  // nothing.
  while (One(kOthers) != "0" && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ("0", One(kOthers));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db_->MessageAdd("10.0.0.1", "after"));
  // Four messages from the threads and one after the cut. Five also shows that replacing the
  // connection did not run the insert twice.
  EXPECT_EQ(5, db_->MessagesCount());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(PgFailureTextTest, IsOneLine) {
  // PQconnectdb returns an object even when it fails, and the error text lives in it, so the text
  // is taken before PQfinish frees it. No server is needed.
  PGconn* conn = PQconnectdb("host=/nonexistent/dir port=1");
  const std::string text = PgFailureText(conn, nullptr);
  PQfinish(conn);
  EXPECT_EQ(std::string::npos, text.find('\n'));
  EXPECT_EQ(std::string::npos, text.find('\t'));
  // libpq breaks this message over two lines and indents the second with a tab; the expected text
  // has one space there.
  EXPECT_EQ(0u, text.find("connection to server on socket "
                          "\"/nonexistent/dir/.s.PGSQL.1\" failed: "
                          "No such file or directory Is the server running"))
      << text;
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
  // Prepared statements belong to one session, so the statement runs on the same handle that the
  // query on pg_prepared_statements uses next.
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
  // mkdtemp creates the directory for its owner alone; this lets other accounts enter and read it.
  chmod(pattern, 0755);
  std::string reason;
  std::unique_ptr<PgTestServer> server = PgTestServer::Start(pattern, &reason);
  if (server == nullptr) {
    ReportPostgresSkipped(reason);
    GTEST_SKIP() << reason;
  }
  // One store object lives through all the phases, so recovery has to happen inside it and not by
  // building a new one.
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
  // Four failing calls, four lines. The section has an empty body, so its line comes from
  // RunAtomically itself.
  EXPECT_EQ(4, std::count(printed.begin(), printed.end(), '\n')) << printed;
  EXPECT_NE(std::string::npos, printed.find("connection to server")) << printed;
  // A failed delete is told from one that matched no row by its status, not by the number deleted.
  EXPECT_TRUE(
      !db.MessageDeleteIfOwner("1", "10.0.0.1").status.ok());

  // Back: the same store goes on.
  ASSERT_TRUE(server->Restart());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db.MessageAdd("10.0.0.1", "back"));
  EXPECT_EQ("Alice", db.UserNameGet("10.0.0.1").value_or("<none>"));
  std::vector<std::string> contents;
  for (const Listed& m : Listing(db)) contents.push_back(m.Content);
  // "lost" is missing: a write that failed while the server was down is not kept and sent later.
  EXPECT_EQ((std::vector<std::string>{"before", "after a restart", "back"}),
            contents);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

}  // namespace
}  // namespace parley
