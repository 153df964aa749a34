// The meaning that every store gives the operations of Store (store.h),
// asserted once and run on each kind: SQLite/... on a fresh SQLite file,
// Postgres/... on a fresh PostgreSQL database (the ctest runs named
// store_contract_test and store_contract_test_postgres). What differs
// between the kinds (failure texts, statements of the test's own) comes
// from their Backend (store_backends.h); each store's own behaviour is
// tested in database_test.cpp and pg_database_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/status.h"
#include "store/store.h"
#include "store_backends.h"
#include "store_fixture.h"

namespace parley {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

// Runs each contract case once per kind of store, on data made fresh for that case. SetUp picks a
// Backend by the test parameter, lets it prepare the data and then opens db_, the store under
// test, on it. Cases act through db_; through b_ they use a second connection to make states that
// Store's operations do not offer, such as a NULL column or a dropped table, and to check rows
// without trusting the store's own reads. What differs between kinds is taken from texts(), so an
// expectation in a case has to hold for both.
class StoreContractTest : public testing::TestWithParam<test::StoreKind> {
 protected:
  void SetUp() override {
    b_ = test::MakeBackend(GetParam());
    // A reason means this kind cannot run here. GTEST_SKIP returns from SetUp at once, so db_
    // stays null, and gtest then leaves out the test body that would use it. Open has to come
    // after this call, because the Backend learns its path or URL in SetUp.
    if (std::optional<std::string> reason = b_->SetUp()) {
      GTEST_SKIP() << *reason;
    }
    db_ = b_->Open();
  }

  const test::BackendTexts& texts() const { return b_->texts(); }
  void Exec(const std::string& sql) { b_->Exec(sql); }
  std::vector<std::string> Column(const std::string& sql) {
    return b_->Column(sql);
  }
  std::string One(const std::string& sql) { return b_->One(sql); }
  // Gives "" both for an address without a row and for a NULL zone; a case that must tell them
  // apart needs another check.
  std::string ZoneOf(const std::string& ip) { return b_->ZoneOf(*db_, ip); }
  // The qualifier is needed: inside the class the plain name finds this member, which takes no
  // argument, and hides the function of the fixture header. Each call reads the store again, so
  // two calls may see different rows.
  std::vector<Listed> Listing() { return parley::Listing(*db_); }
  std::vector<std::string> ListedIds() {
    std::vector<std::string> ids;
    for (const Listed& m : Listing()) ids.push_back(m.Id);
    return ids;
  }
  std::vector<std::string> ListedContents() {
    std::vector<std::string> contents;
    for (const Listed& m : Listing()) contents.push_back(m.Content);
    return contents;
  }

  // Declared before db_ so that it is destroyed after it: the store goes first, then the Backend
  // whose data it has open.
  std::unique_ptr<test::Backend> b_;
  std::unique_ptr<Store> db_;
};

INSTANTIATE_TEST_SUITE_P(SQLite, StoreContractTest,
                         testing::Values(test::StoreKind::kSqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, StoreContractTest,
                         testing::Values(test::StoreKind::kPostgres));

TEST_P(StoreContractTest, SecondCreationKeepsEveryRow) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hello"));
  // A new store object on the same data, so the creations below meet tables that already hold
  // rows. They must neither print a failure nor empty them.
  db_ = b_->Open();
  testing::internal::CaptureStdout();
  db_->DbCreateTableMessages();
  db_->DbCreateTableUsers();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("Alice", db_->UserNameGet("10.0.0.1").value_or("<none>"));
  ASSERT_EQ(1u, Listing().size());
  EXPECT_EQ("hello", Listing()[0].Content);
}

TEST_P(StoreContractTest, UserAddIsFoundByAddressAndName) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  EXPECT_TRUE(db_->UserExists("10.0.0.1"));
  EXPECT_EQ("Alice", db_->UserNameGet("10.0.0.1").value_or("<none>"));
  // UserAdd is given no zone, so this is the one a new row starts with.
  EXPECT_EQ("America/New_York", ZoneOf("10.0.0.1"));
  EXPECT_TRUE(db_->UserNameExists("Alice"));
  EXPECT_EQ("10.0.0.1", One(texts().ip_sql));

  EXPECT_FALSE(db_->UserExists("10.0.0.2"));
  EXPECT_FALSE(db_->UserNameGet("10.0.0.2").has_value());
  EXPECT_EQ("", ZoneOf("10.0.0.2"));
}

TEST_P(StoreContractTest, UserNameGetAnswersBothLookUps) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->UserAdd("10.0.0.2", ""));
  // A second row for an address that already has one, made on the test's own connection. The
  // earlier row's name must still be the answer.
  Exec("INSERT INTO users (username, ip_address) VALUES ('later', '10.0.0.1')");
  EXPECT_EQ("Alice", db_->UserNameGet("10.0.0.1").value_or("<none>"));
  EXPECT_EQ("", db_->UserNameGet("10.0.0.2").value_or("<none>"));
  EXPECT_FALSE(db_->UserNameGet("10.0.0.3").has_value());

  Exec("DROP TABLE users");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(db_->UserNameGet("10.0.0.1").has_value());
  const std::string line = texts().no_users_failure + "\n"s;
  // One call, two equal lines: with the table gone UserNameGet prints its failure twice. The line
  // count in MissingDataPrintsItsFailureAndRecovers relies on this too.
  EXPECT_EQ(line + line, testing::internal::GetCapturedStdout());
}

TEST_P(StoreContractTest, NamesAreCaseSensitive) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  EXPECT_FALSE(db_->UserNameExists("alice"));
  // The unique rule on names compares case as well, so "alice" is free while "Alice" is taken.
  EXPECT_TRUE(db_->UserAdd("10.0.0.2", "alice"));
  EXPECT_EQ("alice", db_->UserNameGet("10.0.0.2").value_or("<none>"));
}

TEST_P(StoreContractTest, UserAddOfTakenNamePrintsUniqueError) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->UserAdd("10.0.0.2", "Bob"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(db_->UserAdd("10.0.0.3", "Alice"));
  EXPECT_FALSE(db_->UserNameChange("10.0.0.2", "Alice"));
  const std::string line = texts().unique_failure + "\n"s;
  // One line from the refused add and one from the refused rename, both with the same text.
  EXPECT_EQ(line + line, testing::internal::GetCapturedStdout());
  EXPECT_EQ("2", One("SELECT count(*) FROM users"));
  EXPECT_FALSE(db_->UserExists("10.0.0.3"));
  EXPECT_EQ("Bob", db_->UserNameGet("10.0.0.2").value_or("<none>"));
}

TEST_P(StoreContractTest, RenameAndZoneChangeApplyOnlyToTheirAddress) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db_->UserNameChange("10.0.0.1", "Alicia"));
  EXPECT_TRUE(db_->UserTimezoneSet("10.0.0.1", "Europe/Paris"));
  // No user has this address. A change that matches no row still counts as success and prints
  // nothing, and the count below shows that it adds no row either.
  EXPECT_TRUE(db_->UserTimezoneSet("10.0.0.9", "Asia/Tokyo"));
  EXPECT_TRUE(db_->UserNameChange("10.0.0.9", "Nobody"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("Alicia", db_->UserNameGet("10.0.0.1").value_or("<none>"));
  EXPECT_EQ("Europe/Paris", ZoneOf("10.0.0.1"));
  EXPECT_FALSE(db_->UserExists("10.0.0.9"));
  EXPECT_EQ("1", One("SELECT count(*) FROM users"));
}

TEST_P(StoreContractTest, NullTimezoneReadsAsEmpty) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  // A message has to exist: SQLite passes the viewer's zone only when there is something to list
  // (zone_without_messages is false there).
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hi"));
  Exec("UPDATE users SET timezone = NULL");
  EXPECT_EQ("", ZoneOf("10.0.0.1"));
  std::vector<std::string> zones;
  db_->MessagesGet(
      "10.0.0.1", [&](const std::string& z) { zones.push_back(z); },
      [](const Message&) {});
  // One empty string, not an empty vector: the zone callback must run exactly once even though the
  // column is NULL.
  EXPECT_EQ(std::vector<std::string>{""}, zones);
  EXPECT_TRUE(db_->UserExists("10.0.0.1"));
}

// Every text an operation takes is kept as its bytes: contents, addresses,
// names and zone names.
TEST_P(StoreContractTest, TextsAreStoredByteForByte) {
  // The s suffix keeps the bytes after a NUL; without it "a\0b" would end at "a". The texts must
  // differ from one another, since each also serves as a user name, which is unique, and as an
  // address, where a second user row would list the message twice.
  const std::string kTexts[] = {"", "a\0b"s, "\xff\xfe not UTF-8 \xc0",
                                "quote ' and \" and \\", "line\nbreak",
                                "$1 and '); DROP TABLE users; --"};
  for (const std::string& text : kTexts) {
    ASSERT_TRUE(db_->MessageAdd(text, text));
    ASSERT_TRUE(db_->UserAdd(text, text));
    ASSERT_TRUE(db_->UserTimezoneSet(text, text));
  }
  // A default string_view has a null data pointer. It must be stored as an empty text and not as
  // NULL, which the last check of this case counts.
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", std::string_view()));
  std::vector<Listed> listed = Listing();
  ASSERT_EQ(std::size(kTexts) + 1, listed.size());
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    EXPECT_EQ(kTexts[i], listed[i].Content) << i;
    EXPECT_EQ(kTexts[i], listed[i].SenderIp) << i;
    EXPECT_EQ(kTexts[i], listed[i].SenderUsername) << i;
    EXPECT_EQ(kTexts[i], db_->UserNameGet(kTexts[i]).value_or("<none>")) << i;
    EXPECT_EQ(kTexts[i], ZoneOf(kTexts[i])) << i;
    EXPECT_TRUE(db_->UserNameExists(kTexts[i])) << i;
  }
  EXPECT_EQ("", listed.back().Content);
  // Would be found if "a\0b" had been cut at its NUL on the way in or during the comparison.
  EXPECT_FALSE(db_->UserNameExists("a"));
  EXPECT_EQ("0", One("SELECT count(*) FROM messages WHERE content IS NULL"));
}

TEST_P(StoreContractTest, MessagesListInPostingOrderAndIdsAreNeverReused) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m1"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.2", "m2"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m3"));
  std::vector<Listed> listed = Listing();
  ASSERT_EQ(3u, listed.size());
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), ListedIds());
  EXPECT_EQ("m1", listed[0].Content);
  EXPECT_EQ("10.0.0.2", listed[1].SenderIp);
  EXPECT_EQ("m3", listed[2].Content);
  EXPECT_EQ("3", One(texts().last_id_sql));

  // Deletes the newest row on purpose: an id chosen as the highest present plus one would now be 3
  // again. The next message must get 4.
  EXPECT_EQ(1, db_->MessageDeleteIfOwner("3", "10.0.0.1").deleted);
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m4"));
  EXPECT_EQ((std::vector<std::string>{"1", "2", "4"}), ListedIds());
}

// created_at is the insert's time to the second, listed in UTC whatever
// zone the store's sessions run in.
TEST_P(StoreContractTest, ListingFollowsRegistrationAndRenameInUtc) {
  if (texts().odd_zone_sql != nullptr) {
    Exec(texts().odd_zone_sql);
    // A database's zone setting applies only to sessions begun after it. Closing drops the
    // connections the store already has, so the calls below run in the odd zone.
    db_->Close();
  }
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hi"));
  const std::time_t after = std::time(nullptr);
  std::vector<Listed> listed = Listing();
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("1", listed[0].Id);
  EXPECT_EQ("10.0.0.1", listed[0].SenderIp);
  EXPECT_EQ("hi", listed[0].Content);
  EXPECT_EQ("", listed[0].SenderUsername);
  // The same fixed-width form as the listing's timestamps, largest unit first, so comparing the
  // strings compares the times.
  const auto utc = [](std::time_t t) {
    char text[32];
    std::tm tm;
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(text);
  };
  EXPECT_EQ(19u, listed[0].Timestamp.size());
  EXPECT_EQ(One(texts().created_at_sql), listed[0].Timestamp);
  // One second of slack on each side: with before and after both at 12:00:00, stamps from 11:59:59
  // to 12:00:01 pass.
  EXPECT_GE(listed[0].Timestamp, utc(before - 1));
  EXPECT_LE(listed[0].Timestamp, utc(after + 1));

  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  // The message was posted before this user existed. The name is looked up when listing and not
  // kept with the message, so registration and rename both show on old messages.
  EXPECT_EQ("Alice", Listing()[0].SenderUsername);
  ASSERT_TRUE(db_->UserNameChange("10.0.0.1", "Alicia"));
  EXPECT_EQ("Alicia", Listing()[0].SenderUsername);
}

TEST_P(StoreContractTest, FillingStopsAtTheFirstNullColumn) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hi"));
  Exec("UPDATE messages SET created_at = NULL");
  std::vector<Listed> listed = Listing();
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("hi", listed[0].Content);
  EXPECT_EQ("", listed[0].Timestamp);
  // Alice is registered for this address, so her name would be here had filling gone on past the
  // NULL created_at. The content comes before that column and is kept.
  EXPECT_EQ("", listed[0].SenderUsername);
}

TEST_P(StoreContractTest, SeveralUserRowsForOneAddressListTheMessageOncePerRow) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  Exec("INSERT INTO users (username, ip_address) VALUES ('Second', '10.0.0.1')");
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "twice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.2", "once"));
  std::vector<Listed> listed = Listing();
  ASSERT_EQ(3u, listed.size());
  EXPECT_EQ("1", listed[0].Id);
  EXPECT_EQ("Alice", listed[0].SenderUsername);
  EXPECT_EQ("1", listed[1].Id);
  EXPECT_EQ("Second", listed[1].SenderUsername);
  EXPECT_EQ("2", listed[2].Id);
  // Counts the rows of the listing, not the messages: message 1 appears for Alice and for Second,
  // message 2 once, which makes 3 from two messages.
  EXPECT_EQ(3, db_->MessagesCount());
  EXPECT_EQ("Alice", db_->UserNameGet("10.0.0.1").value_or("<none>"));
  std::vector<std::string> visited;
  for (const Listed& m : listed) visited.push_back(m.Id + m.Content);
  EXPECT_EQ((std::vector<std::string>{"1twice", "1twice", "2once"}), visited);
}

TEST_P(StoreContractTest, ListingForAViewerReadsItsZoneOnce) {
  std::vector<std::string> zones;
  std::vector<std::string> contents;
  const auto zone = [&zones](const std::string& z) { zones.push_back(z); };
  const auto visit = [&contents](const Message& m) {
    contents.emplace_back(m.Content);
  };
  db_->MessagesGet("10.0.0.9", zone, visit);
  // The kinds may differ here: Postgres passes the zone even with nothing to list, SQLite does
  // not. Once there are messages, both must pass it exactly once.
  EXPECT_EQ(texts().zone_without_messages ? 1u : 0u, zones.size());
  EXPECT_TRUE(contents.empty());

  ASSERT_TRUE(db_->UserAdd("10.0.0.9", "viewer"));
  ASSERT_TRUE(db_->UserTimezoneSet("10.0.0.9", "Asia/Tokyo"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "a"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.9", "b"));
  zones.clear();
  db_->MessagesGet("10.0.0.9", zone, visit);
  EXPECT_EQ(std::vector<std::string>{"Asia/Tokyo"}, zones);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), contents);
  zones.clear();
  db_->MessagesGet("10.0.0.8", zone, [](const Message&) {});
  // A viewer without a user row still gets one call, with an empty zone.
  EXPECT_EQ(std::vector<std::string>{""}, zones);
}

TEST_P(StoreContractTest, MessagesCountEqualsListingLength) {
  EXPECT_EQ(0, db_->MessagesCount());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(db_->MessageAdd("10.0.0." + std::to_string(i % 2), "m"));
    EXPECT_EQ(static_cast<std::int64_t>(Listing().size()), db_->MessagesCount());
  }
  ASSERT_TRUE(db_->UserAdd("10.0.0.0", "Zero"));
  Exec("INSERT INTO users (username, ip_address) VALUES ('Nul', '10.0.0.0')");
  EXPECT_EQ(8, db_->MessagesCount());
  EXPECT_EQ(8u, Listing().size());
}

TEST_P(StoreContractTest, AnyMessageFromCountsTheAddressesMessagesUpToAnId) {
  // The answer must be a definite false, not nullopt, which would compare unequal here.
  EXPECT_EQ(std::optional<bool>(false), db_->AnyMessageFrom("10.0.0.1", 100));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.2", "first"));   // id 1
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "second"));  // id 2
  const struct {
    const char* ip;
    std::int64_t up_to;
    bool any;
  } kCases[] = {{"10.0.0.1", 1, false}, {"10.0.0.1", 2, true},
                {"10.0.0.2", 1, true},  {"10.0.0.2", 0, false},
                {"10.0.0.10", 9, false}};
  for (const auto& c : kCases) {
    EXPECT_EQ(std::optional<bool>(c.any), db_->AnyMessageFrom(c.ip, c.up_to))
        << c.ip << " up to " << c.up_to;
  }
}

TEST_P(StoreContractTest, MessageDeleteIfOwnerMatchesNumericTextsOfTheId) {
  struct Case {
    // A std::string and not a char pointer, so that the case "12\0" keeps its NUL and is refused
    // instead of reading as 12.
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
    // Empties the table and sets the next id to 12, so each case starts alike whether or not the
    // one before deleted its row.
    Exec(texts().restart_ids_sql);
    ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "mine"));
    ASSERT_EQ("12", One("SELECT id FROM messages"));
    testing::internal::CaptureStdout();
    Store::DeleteResult result = db_->MessageDeleteIfOwner(c.id, c.ip);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    // An id that matches nothing, or is no number at all, is no failure: the status is ok, nothing
    // is printed and only the count of 0 tells.
    EXPECT_TRUE(result.status.ok()) << c.id;
    EXPECT_EQ(c.want, result.deleted) << '"' << c.id << "\" " << c.ip;
    EXPECT_EQ(c.want == 1 ? "0" : "1", One("SELECT count(*) FROM messages"))
        << c.id;
  }
  EXPECT_EQ(0, db_->MessageDeleteIfOwner("12", "10.0.0.1").deleted);
}

// The ages are set and the delete runs within one second of the database's
// clock; a round that a second's boundary splits is made again.
TEST_P(StoreContractTest, DeleteOldMessagesKeepsTheMessageExactlyThatOld) {
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 20) << "no round fell within one second";
    Exec("DELETE FROM messages");
    ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "60 minutes"));
    ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "61 minutes"));
    ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "new"));
    // Read before the ages are set and again after the delete. If both are equal, the delete saw
    // the first message as exactly 3600 s old, which is kept. Had the clock moved on by one second
    // it would be 3601 s old and rightly deleted, so such a round proves nothing.
    const std::string second = One(texts().now_sql);
    Exec(texts().age_sql);
    db_->DeleteOldMessages(60);
    if (One(texts().now_sql) != second) continue;
    EXPECT_EQ((std::vector<std::string>{"60 minutes", "new"}), ListedContents());
    std::printf("[ figures  ] within one second at round %d\n", round + 1);
    break;
  }
}

TEST_P(StoreContractTest, DeleteOldMessagesBelowOneRunsNoStatement) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "ancient"));
  // Old enough that a delete run with any small age would remove it.
  Exec("UPDATE messages SET created_at = '2000-01-01 00:00:00'");
  db_->DeleteOldMessages(0);
  db_->DeleteOldMessages(-1);
  db_->DeleteOldMessages(-5);
  EXPECT_EQ(1u, Listing().size());

  // On a store that cannot be reached a statement run would print its
  // failure.
  test::MissingStore broken = b_->OpenMissing();
  testing::internal::CaptureStdout();
  broken.store->DeleteOldMessages(0);
  broken.store->DeleteOldMessages(-1);
  // The smallest int64 has no positive counterpart, so negating it would overflow; it must be
  // turned away like the other ages below one.
  broken.store->DeleteOldMessages(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  // The counter-check: an age of 1 does reach the missing data and prints, so the silence above
  // means that no statement ran.
  broken.store->DeleteOldMessages(1);
  EXPECT_NE("", testing::internal::GetCapturedStdout());
}

TEST_P(StoreContractTest, DeleteOldMessagesWithHugeAgeDeletesNothing) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "old"));
  Exec("UPDATE messages SET created_at = '2000-01-01 00:00:00'");
  testing::internal::CaptureStdout();
  db_->DeleteOldMessages(std::numeric_limits<std::int64_t>::max());
  // 2^40 minutes are about two million years, so the cutoff lies far before the message of the
  // year 2000. Such ages must neither fail, wrap round into a recent cutoff nor print anything.
  db_->DeleteOldMessages(std::int64_t{1} << 40);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1u, Listing().size());
}

// Every operation fails and prints its failure while the store's data is
// missing (a directory, a database); once it exists, the same store works.
TEST_P(StoreContractTest, MissingDataPrintsItsFailureAndRecovers) {
  test::MissingStore missing = b_->OpenMissing();
  Store& db = *missing.store;
  testing::internal::CaptureStdout();
  db.DbCreateTableMessages();
  db.DbCreateTableUsers();
  // The creations stay silent even though the data cannot be reached; the failure first shows in
  // the operations below.
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  testing::internal::CaptureStdout();
  EXPECT_FALSE(db.UserExists("10.0.0.1"));
  EXPECT_FALSE(db.UserNameGet("10.0.0.1").has_value());
  EXPECT_FALSE(db.UserAdd("10.0.0.1", "Alice"));
  EXPECT_TRUE(parley::Listing(db).empty());
  EXPECT_EQ(0, db.MessagesCount());
  // A failed look-up still returns one entry for each address asked, here a single empty name.
  EXPECT_EQ((std::vector<std::string>{""}), db.UserNamesGet({"10.0.0.1"}));
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::regex pattern(missing.line);
  const auto is_failure = [&pattern](const std::string& line) {
    return std::regex_match(line, pattern);
  };
  std::vector<std::string> lines;
  // Splits the output at each newline. Text after the last newline would not be collected, which
  // is why the final character is checked separately below.
  for (std::size_t at = 0, end; (end = printed.find('\n', at)) != std::string::npos;
       at = end + 1) {
    lines.push_back(printed.substr(at, end - at));
  }
  // Six calls make seven lines, because UserNameGet prints its failure twice.
  EXPECT_EQ(7u, lines.size()) << printed;
  EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), is_failure)) << printed;
  EXPECT_EQ('\n', printed.back());

  testing::internal::CaptureStdout();
  Store::DeleteResult result = db.MessageDeleteIfOwner("1", "10.0.0.1");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, result.deleted);
  // The delete hands its failure to the caller in the status instead of printing it. The text
  // carries no newline: the pattern must match all of it, and a dot does not match a line end.
  EXPECT_TRUE(is_failure(result.status.text())) << result.status.text();

  b_->CreateMissing();
  // CreateMissing makes only the directory or the empty database, so the tables still have to be
  // created, through the same store object that failed before.
  db.DbCreateTableMessages();
  db.DbCreateTableUsers();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db.UserAdd("10.0.0.1", "Alice"));
  EXPECT_TRUE(db.UserExists("10.0.0.1"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// The store waits here 300 ms for a lock, not the 5 s it waits in service.
TEST_P(StoreContractTest, LockHeldElsewhereFailsWritesAfterTheWait) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "committed"));
  constexpr milliseconds kWait{300};
  std::unique_ptr<Store> waiting = b_->Open(kWait);
  // The test's own connection now holds the write lock with a row not committed, until the
  // ROLLBACK below.
  Exec(texts().hold_lock_sql);

  testing::internal::CaptureStdout();
  // Taken before the deadline is computed, so a write that fails at its deadline has waited at
  // least kWait by this clock.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiting->MessageAdd("10.0.0.1", "blocked",
                                   std::chrono::steady_clock::now() + kWait));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(texts().lock_failure + "\n"s, testing::internal::GetCapturedStdout());
  EXPECT_GE(waited, kWait);
  std::printf("[ figures  ] the write failed after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(waited).count()));

  testing::internal::CaptureStdout();
  // Reads must go on while the lock is held, without a failure line, and must not show the pending
  // row.
  std::vector<Listed> listed = Listing();
  EXPECT_TRUE(db_->UserExists("10.0.0.1"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("committed", listed[0].Content);

  Exec("ROLLBACK");
  EXPECT_TRUE(db_->MessageAdd("10.0.0.1", "after"));
  // Both stores write again once the lock is gone: the failed wait leaves nothing behind in the
  // store that timed out.
  EXPECT_TRUE(waiting->MessageAdd("10.0.0.1", "after, waiting"));
}

TEST_P(StoreContractTest, UserNamesGetAgreesWithUserNameGet) {
  // Addresses full of quotes, backslashes, braces, control bytes and invalid UTF-8, so that a list
  // of them sent in one piece must be encoded without loss. The row at index i is named "user"
  // plus i, which the fixed checks below use.
  const std::vector<std::string> kStored = {
      "10.0.0.1",       "quote\"d",       "back\\slash",
      "ctl\x01\x1f\x7f", "nul\0byte"s,    "\xff\xfe",
      "\xc0\x80 overlong", "tab\tand\nline", "unicode \u00e9",
      "[\"x\"]",        "{\"x\",NULL}",   "",
  };
  for (std::size_t i = 0; i < kStored.size(); ++i) {
    ASSERT_TRUE(db_->UserAdd(kStored[i], "user" + std::to_string(i)));
  }
  // A second row of one address: the lowest id wins.
  Exec("INSERT INTO users (username, ip_address) VALUES ('later', '10.0.0.1')");
  // On SQLite the byte 0xff also exists as a blob address. Asking for the text "\xff" must not
  // find it.
  if (texts().blob_row_sql != nullptr) Exec(texts().blob_row_sql);

  std::vector<std::string> asked = kStored;
  // Adds a repeated address, unknown ones, and near misses that differ by a NUL, letter case or a
  // trailing space.
  asked.insert(asked.end(), {"10.0.0.1", "10.0.0.9", "nul"s, "nul\0"s, "\xff",
                             "QUOTE\"D", "10.0.0.1 ", "user1"});
  std::vector<std::string> want;
  for (const std::string& ip : asked) {
    want.push_back(db_->UserNameGet(ip).value_or(""));
  }
  // Answers come in the order asked, one for each entry, repeats included, with "" for an address
  // not found.
  EXPECT_EQ(want, db_->UserNamesGet(asked));
  // Fixed values, because the comparison above would also hold if both look-ups were wrong in the
  // same way.
  EXPECT_EQ("user0", want[0]);
  EXPECT_EQ("user4", want[4]);
  EXPECT_EQ("user0", want[kStored.size()]);
  EXPECT_EQ("", want[kStored.size() + 1]);
  EXPECT_EQ("", want[kStored.size() + 4]);  // no text row holds 0xff
  EXPECT_TRUE(db_->UserNamesGet({}).empty());
}

// Posts at once each get their own row, in their thread's order, and their
// own outcome, also beside others that fail.
TEST_P(StoreContractTest, ConcurrentPostsAreStoredOnceInOrder) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 40;
  // Every fifth message is refused by a trigger.
  Exec(texts().refuse_sql);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &wrong] {
      const std::string ip = "10.0.1." + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        const bool bad = i % 5 == 4;
        const std::string content = std::to_string(i) + (bad ? "/bad" : "/good");
        // A refused message must return false and a good one true, so equality with bad marks a
        // wrong outcome in either direction. A post must not take over the result of another made
        // at the same time.
        if (db_->MessageAdd(ip, content) == bad) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, wrong.load());
  std::string want;
  // 16 threads with 8 refused posts each give 128 lines. All are alike, so the threads' order does
  // not matter, but a lost, doubled or split line would show.
  for (int i = 0; i < kThreads * kPerThread / 5; ++i) want += "refused\n";
  EXPECT_EQ(want, printed);

  std::vector<std::string> seen(kThreads);
  for (const Listed& m : Listing()) {
    seen[std::stoi(m.SenderIp.substr(7))] += m.Content + " ";
  }
  std::string each;
  for (int i = 0; i < kPerThread; ++i) {
    if (i % 5 != 4) each += std::to_string(i) + "/good ";
  }
  // Comparing the joined texts finds a lost, doubled or reordered message of a thread at once; how
  // the threads interleave is left open.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(each, seen[t]) << t;
}

TEST_P(StoreContractTest, ConcurrentWritesAllSucceed) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 100;
  const std::optional<std::int64_t> changes_before = b_->ChangeCount(*db_);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      const std::string ip = "10.0.1." + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        if (!db_->MessageAdd(ip, std::to_string(i))) ++failures;
        // Mixes reads in among the writes, in 10 of each thread's 100 rounds. Their results do not
        // matter, only that nothing fails or prints.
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
  // Where the store counts its changes, every post was one.
  if (changes_before.has_value()) {
    // Exactly 1600 more, so the reads made alongside must not count as changes.
    EXPECT_EQ(*changes_before + kThreads * kPerThread, b_->ChangeCount(*db_));
  }
}

TEST_P(StoreContractTest, CloseClosesIdleConnectionsAndLaterCallsReopen) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "before"));
  // Only a store with a counted pool answers; for SQLite this is nullopt and the check is left
  // out. One call after another needs just one connection, which is idle again afterwards.
  if (std::optional<std::size_t> idle = b_->IdleConnections(*db_)) {
    EXPECT_EQ(1u, *idle);
  }
  db_->Close();
  if (std::optional<std::size_t> idle = b_->IdleConnections(*db_)) {
    EXPECT_EQ(0u, *idle);
    // The fallback of 99 makes a missing count fail here instead of passing as none open.
    EXPECT_EQ(0u, b_->OpenConnections(*db_).value_or(99));
  }
  // Close is not final: the next call opens a connection again, and the count of 2 shows that the
  // earlier message is still there.
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "after"));
  EXPECT_EQ(2, db_->MessagesCount());
}

}  // namespace
}  // namespace parley
