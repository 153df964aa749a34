// What the reads of a request fetch from users after a write: the rows the
// write changed, not every user's row, and never another user's stored
// text; and what another process writes is seen all the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace parley {
namespace {

constexpr int kUsers = 2000;
const std::string kViewer = "10.0.0.1";
const std::string kLarge = "10.0.0.2";  // stores a 1 MiB zone name

class UserRowReadsTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    Exec("BEGIN");
    for (int i = 0; i < kUsers; ++i) {
      Exec("INSERT INTO users (ip_address, username) VALUES ('2001:db8::" +
           std::to_string(i) + "', 'user" + std::to_string(i) + "')");
    }
    Exec("COMMIT");
    ASSERT_TRUE(db_->UserAdd(kViewer, "viewer"));
    ASSERT_TRUE(db_->UserTimezoneSet(kViewer, "Asia/Tokyo"));
    ASSERT_TRUE(db_->UserAdd(kLarge, "large"));
    ASSERT_TRUE(db_->UserTimezoneSet(kLarge, std::string(1 << 20, 'Z')));
    ASSERT_TRUE(db_->MessageAdd(kViewer, "first"));
  }

  // What a viewer's requests read: the page's transaction (state and
  // zone), the count and the names of the present.
  std::string Requests(const std::string& viewer = kViewer) {
    std::string zone;
    db_->MessagesGetWithState(
        viewer,
        [&](const std::string& z, const StoreState&) {
          zone = z;
          return true;
        },
        [](const Message&) {});
    db_->MessagesCount();
    db_->UserNamesGet({kViewer, kLarge, "2001:db8::7"});
    return zone;
  }

  struct Read {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
  };
  // What `requests` fetched from users.
  Read ReadBy(const std::function<void()>& requests) {
    const std::uint64_t rows = db_->TEST_UserRowsRead();
    const std::uint64_t bytes = db_->TEST_UserBytesRead();
    requests();
    return Read{db_->TEST_UserRowsRead() - rows,
                db_->TEST_UserBytesRead() - bytes};
  }
};

TEST_F(UserRowReadsTest, AWriteCostsTheReadsAfterItTheRowsItChanged) {
  Requests();  // what is read once
  int round = 0;
  const std::string zones[] = {"Europe/Paris", "Europe/Rome", "Europe/Paris"};
  struct Case {
    const char* what;
    std::function<void()> write;
    std::uint64_t rows;  // what the viewer's requests then read
  };
  const Case kCases[] = {
      {"a post", [&] { ASSERT_TRUE(db_->MessageAdd(kViewer, "m")); }, 0},
      {"a post of another address",
       [&] { ASSERT_TRUE(db_->MessageAdd("2001:db8::7", "m")); }, 0},
      {"a delete",
       [&] {
         EXPECT_EQ(1, db_->MessageDeleteIfOwner(std::to_string(round + 2),
                                                kViewer)
                          .deleted);
       },
       0},
      {"a registration",
       [&] {
         ASSERT_TRUE(db_->UserAdd("10.0.1." + std::to_string(round),
                                  "new" + std::to_string(round)));
       },
       0},
      {"the large zone's user renamed",
       [&] {
         ASSERT_TRUE(db_->UserNameChange(kLarge, "large" + std::to_string(round)));
       },
       1},
      {"the viewer's zone changed",
       [&] { ASSERT_TRUE(db_->UserTimezoneSet(kViewer, zones[round])); }, 1},
      // A row changed to what it holds changes no page of the file.
      {"the viewer's zone set to what it is",
       [&] { ASSERT_TRUE(db_->UserTimezoneSet(kViewer, "Europe/Paris")); }, 0},
  };
  for (const Case& c : kCases) {
    for (round = 0; round < 3; ++round) {
      c.write();
      const Read read = ReadBy([&] { Requests(); });
      EXPECT_EQ(c.rows, read.rows) << c.what << ", round " << round;
      // The 1 MiB zone name is never read for another viewer.
      EXPECT_LT(read.bytes, 100u) << c.what << ", round " << round;
    }
  }
  EXPECT_EQ("Europe/Paris", Requests());
}

TEST_F(UserRowReadsTest, ALongZoneNameIsReadForItsOwnUserOnly) {
  Requests();
  Requests(kLarge);
  ASSERT_TRUE(db_->MessageAdd(kViewer, "m"));
  EXPECT_EQ(0u, ReadBy([&] { Requests(); }).bytes);
  // Not kept: its own requests read it by its row's id.
  const Read own = ReadBy([&] { EXPECT_EQ(1u << 20, Requests(kLarge).size()); });
  EXPECT_EQ(1u, own.rows);
  EXPECT_GE(own.bytes, 1u << 20);
}

TEST_F(UserRowReadsTest, WhatAnotherProcessWritesIsSeen) {
  struct Case {
    const char* what;
    std::function<void()> ours;  // a write of the store's first
    std::string theirs;
    std::string zone;  // the viewer's zone then
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {"a zone changed", [] {},
       "UPDATE users SET timezone = 'UTC' WHERE ip_address = '10.0.0.1'", "UTC",
       {"viewer", "large", "user7"}},
      {"after a post of ours", [&] { ASSERT_TRUE(db_->MessageAdd(kViewer, "m")); },
       "UPDATE users SET timezone = 'Asia/Tokyo' WHERE ip_address = '10.0.0.1'",
       "Asia/Tokyo", {"viewer", "large", "user7"}},
      // The store's own write changed a row and no page: the next commit is
      // another process's.
      {"after a write of ours that changed nothing",
       [&] { ASSERT_TRUE(db_->UserTimezoneSet(kViewer, "Asia/Tokyo")); },
       "UPDATE users SET username = 'seven' WHERE ip_address = '2001:db8::7'",
       "Asia/Tokyo", {"viewer", "large", "seven"}},
      {"a row deleted", [] {},
       "DELETE FROM users WHERE ip_address = '10.0.0.1'", "",
       {"", "large", "seven"}},
  };
  for (const Case& c : kCases) {
    Requests();
    c.ours();
    Requests();
    Exec(c.theirs);
    EXPECT_EQ(c.zone, Requests()) << c.what;
    EXPECT_EQ(c.names, db_->UserNamesGet({kViewer, kLarge, "2001:db8::7"}))
        << c.what;
  }
}

}  // namespace
}  // namespace parley
