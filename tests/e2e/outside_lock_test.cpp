// Writes while another process holds the database's write lock: however
// many wait together, each answers its failure after the busy time-out (the
// configured lock wait, 2 s here), as it would alone (not after another's),
// and stores nothing; reads
// go on being answered meanwhile; once the lock is released, writes
// succeed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/server_process.h"

namespace parley {
namespace {

using test::Fetch;
using test::HttpReply;

using Clock = std::chrono::steady_clock;

constexpr long kBusyTimeoutMs = 2000;
// A write that waited behind another one's time-out would answer after two.
constexpr long kBehindAnotherMs = 2 * kBusyTimeoutMs;
constexpr int kEach = 3;  // concurrent writes of each kind

// Client addresses, one block of ten per kind of write.
std::string address(int block, int i) {
  return "127.0.0." + std::to_string(10 * block + i + 10);
}

struct Write {
  std::string what;  // for the figures
  std::string method;
  std::string target;
  std::string body;
  std::string from;
  int fail_status;
  std::string fail_body;
};

const std::string kDatabaseError = "{\"error\": \"Database error\"}\n";
const std::string kUnauthorized = "{\"error\": \"Unauthorized\"}\n";

// kEach writes of each kind: renames, registrations of new names, zone
// changes, posts and deletes of the sender's own messages (ids 1 to kEach).
std::vector<Write> writesOfEachKind(const std::string& tag) {
  std::vector<Write> writes;
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    writes.push_back({"rename", "PUT", "/username",
                      "{\"username\":\"renamed" + tag + n + "\"}",
                      address(0, i), 500, kDatabaseError});
    writes.push_back({"add", "PUT", "/username",
                      "{\"username\":\"added" + tag + n + "\"}", address(1, i),
                      500, kDatabaseError});
    writes.push_back({"zone", "POST", "/timezone",
                      "{\"timezone\":\"Asia/Tokyo\"}", address(2, i), 500,
                      kDatabaseError});
    writes.push_back({"post", "PUT", "/messages",
                      "{\"message\":\"post" + tag + n + "\"}", address(3, i),
                      500, kDatabaseError});
    writes.push_back({"delete", "DELETE", "/messages",
                      "{\"messageId\":\"" + std::to_string(i + 1) + "\"}",
                      address(4, i), 404, kUnauthorized});
  }
  return writes;
}

struct Answer {
  HttpReply reply;
  long ms = -1;
};

// Sends every write at once, each on a connection of its own.
std::vector<Answer> sendTogether(int port, const std::vector<Write>& writes) {
  std::vector<Answer> answers(writes.size());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const Write& w = writes[i];
      const Clock::time_point start = Clock::now();
      answers[i].reply = Fetch(port, w.method, w.target, w.body, {}, w.from);
      answers[i].ms = test::MsSince(start);
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  return answers;
}

std::string usersTable(const test::TestServer& s) {
  return test::QueryDatabase(
      s.db_path(),
      "SELECT ip_address, username, timezone FROM users ORDER BY id");
}

std::string messagesTable(const test::TestServer& s) {
  return test::QueryDatabase(
      s.db_path(), "SELECT id, ip_address, content FROM messages ORDER BY id");
}

TEST(OutsideLockTest, EveryWriteAnswersWithinTheBusyTimeOutAsIfAlone) {
  test::TestServer s("\"nameMaxLength\": 20, \"lockWaitMilliseconds\": " +
                     std::to_string(kBusyTimeoutMs));
  ASSERT_TRUE(s.ok());
  // Renamers, zone changers, posters and deleters are registered; the
  // deleters own messages 1 to kEach.
  for (int block : {0, 2, 3, 4}) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_EQ(200,
                Fetch(s.port(), "PUT", "/username",
                      "{\"username\":\"u" + address(block, i).substr(8) + "\"}",
                      {}, address(block, i))
                    .status);
    }
  }
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(200, Fetch(s.port(), "PUT", "/messages", "{\"message\":\"mine\"}",
                         {}, address(4, i))
                       .status);
  }
  const std::string users_before = usersTable(s);
  const std::string messages_before = messagesTable(s);
  const std::size_t locked_before =
      test::CountOf(s.process().Stdout(), "database is locked\n");

  test::HeldWriteLock lock(s.db_path());
  ASSERT_TRUE(lock.held());
  const Clock::time_point held_since = Clock::now();

  // Reads that take no server lock go on while the writes wait: each read's
  // start and end, in ms since the lock was taken.
  std::atomic<bool> holding{true};
  std::vector<std::pair<long, long>> reads;
  std::thread reader([&] {
    while (holding.load()) {
      for (const char* target : {"/messages/length", "/messages"}) {
        const long start = test::MsSince(held_since);
        HttpReply r = Fetch(s.port(), "GET", target, "", {}, address(3, 0));
        reads.emplace_back(start, test::MsSince(held_since));
        EXPECT_EQ(200, r.status) << target;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // The writes, and then the reads that take the server's lock, while the
  // lock is held; it is released once they are all answered.
  const std::vector<Write> writes = writesOfEachKind("");
  std::vector<Answer> answers;
  std::vector<Answer> locked_reads;
  const long writes_sent = test::MsSince(held_since);
  answers = sendTogether(s.port(), writes);
  for (const char* target : {"/username/status", "/users"}) {
    const Clock::time_point start = Clock::now();
    HttpReply r = Fetch(s.port(), "GET", target, "", {}, address(0, 0));
    locked_reads.push_back({r, test::MsSince(start)});
  }
  lock.Release();
  holding = false;
  reader.join();

  long slowest = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Write& w = writes[i];
    const Answer& a = answers[i];
    std::printf("[ figures  ] %-6s %s %s from %s answered %d after %ld ms\n",
                w.what.c_str(), w.method.c_str(), w.target.c_str(),
                w.from.c_str(), a.reply.status, a.ms);
    EXPECT_EQ(w.fail_status, a.reply.status) << w.what << " from " << w.from;
    EXPECT_EQ(w.fail_body, a.reply.body) << w.what << " from " << w.from;
    EXPECT_GE(a.ms, kBusyTimeoutMs - 100) << w.what << " from " << w.from;
    EXPECT_LT(a.ms, kBehindAnotherMs) << w.what << " from " << w.from;
    slowest = std::max(slowest, a.ms);
  }
  std::printf(
      "[ figures  ] %zu concurrent writes under an outside lock: "
      "the last answered after %ld ms\n",
      writes.size(), slowest);
  // Every write but the deletes fails with the same text at about the same
  // moment: the first few are printed, the others counted.
  const std::size_t locked_lines =
      test::CountOf(s.process().Stdout(), "database is locked\n") -
      locked_before;
  EXPECT_GE(locked_lines, 1u);
  EXPECT_LE(locked_lines, static_cast<std::size_t>(4 * kEach));
  // Once no write holds the server's lock, the reads that take it are
  // answered, the outside lock still held.
  const char* const kLockedReads[] = {"/username/status", "/users"};
  for (std::size_t i = 0; i < locked_reads.size(); ++i) {
    EXPECT_EQ(200, locked_reads[i].reply.status) << kLockedReads[i];
    std::printf("[ figures  ] then GET %s: %ld ms\n", kLockedReads[i],
                locked_reads[i].ms);
  }

  // Reads began and ended while the writes waited.
  long first_answer = writes_sent + kBehindAnotherMs;
  for (const Answer& a : answers) first_answer = std::min(first_answer, writes_sent + a.ms);
  const auto during = std::count_if(reads.begin(), reads.end(), [&](const auto& r) {
    return r.first >= writes_sent && r.second < first_answer;
  });
  EXPECT_GE(during, 1) << "no read was answered while the writes waited";
  ASSERT_FALSE(reads.empty());
  std::vector<long> read_ms;
  for (const auto& [start, end] : reads) read_ms.push_back(end - start);
  std::sort(read_ms.begin(), read_ms.end());
  std::printf(
      "[ figures  ] %zu reads during the hold (%ld while the writes waited): "
      "median %ld ms, slowest %ld ms\n",
      read_ms.size(), static_cast<long>(during), read_ms[read_ms.size() / 2],
      read_ms.back());

  // Nothing the writes tried was stored.
  EXPECT_EQ(users_before, usersTable(s));
  EXPECT_EQ(messages_before, messagesTable(s));

  // After the release the same writes succeed.
  const std::vector<Write> again = writesOfEachKind("x");
  const std::vector<Answer> after = sendTogether(s.port(), again);
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(200, after[i].reply.status)
        << again[i].what << " from " << again[i].from << ": "
        << after[i].reply.body;
  }
  const std::string users = usersTable(s);
  const std::string messages = messagesTable(s);
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_NE(std::string::npos,
              users.find(address(0, i) + "|renamedx" + n + "|"));
    EXPECT_NE(std::string::npos,
              users.find(address(1, i) + "|addedx" + n + "|America/New_York"));
    EXPECT_NE(std::string::npos,
              users.find(address(2, i) + "|u" + address(2, i).substr(8) +
                         "|Asia/Tokyo"));
    EXPECT_NE(std::string::npos,
              messages.find(address(3, i) + "|postx" + n + "\n"));
    EXPECT_EQ(std::string::npos,
              messages.find(std::to_string(i + 1) + "|" + address(4, i)));
  }
}

}  // namespace
}  // namespace parley
