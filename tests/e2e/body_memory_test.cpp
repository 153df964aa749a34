// Peak memory of the real binary for large request bodies and a large
// message page: a body of ignored members costs next to nothing beyond its
// one kept member, and a large message costs at most twice its size to post
// and to list, compressed or not. The figures are printed; the bounds are
// checked in builds without sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/gunzip.h"
#include "testutil/server_process.h"

namespace parley {
namespace {

using test::Fetch;
using test::HttpReply;

#ifdef PARLEY_TEST_SANITIZED
constexpr long kMessageMiB = 20;
#else
constexpr long kMessageMiB = 200;
#endif
// What the server may touch beyond the bound for fixed costs: a connection
// thread's stack, SQLite's page cache (2 MB) and statement, the compressor's
// state, and the pages of code and heap met for the first time.
constexpr long kSlackKiB = 8 * 1024;

// How far the peak rose above `base` since resetPeak returned it, in KiB.
long peakRise(pid_t pid, long base) {
  return test::ProcStatusValue(pid, "VmHWM") - base;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// `size` bytes of letters, digits and spaces in a fixed pseudo-random order:
// nothing the page escapes, and no long repeats for the compressor to find.
std::string plainText(std::size_t size) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789";
  std::string text(size, ' ');
  std::uint64_t state = 88172645463325252u;
  for (char& c : text) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = kAlphabet[state % (sizeof kAlphabet - 1)];
  }
  return text;
}

// Objects of about `size` bytes whose members other than `member` come
// first, then `member` with `value`. A flat array of zeros; or a long name,
// an array of numbers, literals and nested objects, and a string with
// escapes.
enum class Shape { kZeros, kMixed };

std::string ignoredMembersBody(Shape shape, std::size_t size,
                               const std::string& member,
                               const std::string& value) {
  const std::string last = "\"" + member + "\":\"" + value + "\"}";
  std::string body;
  if (shape == Shape::kZeros) {
    body = "{\"x\":[0";
    while (body.size() < size - last.size() - 2) body += ",0";
    return body + "]," + last;
  }
  const std::size_t part = size / 3;
  body = "{\"";
  body.append(part, 'n');
  body += "\":{\"x\":[";
  while (body.size() < 2 * part) body += "0,-1.5e3,{\"k\":[null,true]},";
  body += "0]},\"y\":\"";
  while (body.size() < size - last.size() - 12) body += "ab\\u00e9\\n ";
  return body + "\"," + last;
}

TEST(BodyMemoryTest, IgnoredMembersRaiseThePeakByLessThanEightMegabytes) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  const pid_t pid = s.process().pid();
  struct Case {
    const char* method;
    const char* target;
    const char* member;
    const char* value;
    int status;
    const char* reply;
  };
  const Case kCases[] = {
      {"DELETE", "/messages", "messageId", "", 404,
       "{\"error\": \"Message not found\"}\n"},
      {"PUT", "/username", "username", "ann", 200,
       "{\"status\":\"Username registered\"}\n"},
      {"POST", "/timezone", "timezone", "UTC+", 401,
       "{\"error\": \"User not registered\"}\n"},
  };
  constexpr std::size_t kBodySize = 16'800'000;
  int client = 10;
  for (const Case& c : kCases) {
    for (Shape shape : {Shape::kZeros, Shape::kMixed}) {
      // Each from an address of its own that has no user row, with a value
      // of its own; a small body first, so that the measured one meets no
      // code for the first time.
      const std::string ip = "127.0.0." + std::to_string(client);
      const std::string value = c.value + std::to_string(client++);
      Fetch(s.port(), c.method, c.target,
            ignoredMembersBody(shape, 3000, c.member, "warm"), {}, ip);
      const std::string body =
          ignoredMembersBody(shape, kBodySize, c.member, value);
      const long base = test::ResetPeak(pid);
      ASSERT_GE(base, 0) << "cannot reset the peak RSS";
      HttpReply r = Fetch(s.port(), c.method, c.target, body, {}, ip);
      const long rise = peakRise(pid, base);
      EXPECT_EQ(c.status, r.status) << c.method << " " << c.target;
      EXPECT_EQ(c.reply, r.body) << c.method << " " << c.target;
      std::printf(
          "[ figures  ] %s %s, %.1f MB body of ignored members (%s): peak "
          "RSS +%ld KiB\n",
          c.method, c.target, static_cast<double>(body.size()) / 1e6,
          shape == Shape::kZeros ? "zeros" : "mixed", rise);
#ifndef PARLEY_TEST_SANITIZED
      EXPECT_LT(rise, 8000000L / 1024) << c.method << " " << c.target;
#endif
    }
  }
  EXPECT_EQ("", s.process().Stderr());
}

TEST(BodyMemoryTest, LargeMessageIsPostedAndListedWithinTwiceItsSize) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  const pid_t pid = s.process().pid();
  const std::string poster = "127.0.0.2";
  ASSERT_EQ(200, Fetch(s.port(), "PUT", "/username", "{\"username\":\"big\"}",
                       {}, poster)
                     .status);
  // A small message posted, listed and deleted first, so that the measured
  // requests meet no code for the first time.
  Fetch(s.port(), "PUT", "/messages", "{\"message\":\"warm\"}", {}, poster);
  Fetch(s.port(), "GET", "/messages", "", {{"Accept-Encoding", "gzip"}});
  Fetch(s.port(), "DELETE", "/messages", "{\"messageId\":\"1\"}", {}, poster);

  const long size_kib = kMessageMiB * 1024;
  const std::string content =
      plainText(static_cast<std::size_t>(size_kib) << 10);
  long base = test::ResetPeak(pid);
  ASSERT_GE(base, 0) << "cannot reset the peak RSS";
  {
    HttpReply r = Fetch(s.port(), "PUT", "/messages",
                        "{\"message\":\"" + content + "\"}", {}, poster);
    EXPECT_EQ("{\"from\":\"big\",\"status\":\"Message received\"}\n", r.body);
  }
  const long post_rise = peakRise(pid, base);

  // The page is the template around the one fragment; the time is UTC.
  const std::string head =
      "<html><body><p>2<br><span class=\"username\">big</span><br><span "
      "class=\"timestamp\">";
  const std::string time_end = "</span><br><span class=\"message\">";
  const std::string tail = "</span></p></body></html>\n";
  constexpr std::size_t kTimeSize = 19;  // "YYYY-MM-DD HH:MM:SS"
  const std::size_t page_size =
      head.size() + kTimeSize + time_end.size() + content.size() + tail.size();
  const auto expectPage = [&](const std::string& page, const char* what) {
    ASSERT_EQ(page_size, page.size()) << what;
    std::size_t at = 0;
    for (const std::string* part : {&head, &time_end, &content, &tail}) {
      EXPECT_EQ(0, page.compare(at, part->size(), *part)) << what << " " << at;
      at += part->size() + (part == &head ? kTimeSize : 0);
    }
  };

  base = test::ResetPeak(pid);
  {
    HttpReply r = Fetch(s.port(), "GET", "/messages");
    expectPage(r.body, "plain");
  }
  const long get_rise = peakRise(pid, base);

  base = test::ResetPeak(pid);
  {
    HttpReply r =
        Fetch(s.port(), "GET", "/messages", "", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ("gzip", r.header.Get("Content-Encoding"));
    bool whole = false;
    expectPage(test::Gunzip(r.body, &whole), "gzip");
    EXPECT_TRUE(whole);
  }
  const long gzip_rise = peakRise(pid, base);

  base = test::ResetPeak(pid);
  {
    std::vector<std::size_t> sizes(4);
    std::vector<std::thread> viewers;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      viewers.emplace_back([&, i] {
        sizes[i] = Fetch(s.port(), "GET", "/messages", "", {},
                         "127.0.0." + std::to_string(20 + i))
                       .body.size();
      });
    }
    for (std::thread& t : viewers) t.join();
    for (std::size_t got : sizes) EXPECT_EQ(page_size, got);
  }
  const long four_rise = peakRise(pid, base);

  std::printf(
      "[ figures  ] %ld MiB message: peak RSS +%.1f MiB to post, +%.1f MiB "
      "to list, +%.1f MiB to list with gzip, +%.1f MiB for four lists at "
      "once\n",
      kMessageMiB, mib(post_rise), mib(get_rise), mib(gzip_rise),
      mib(four_rise));
#ifndef PARLEY_TEST_SANITIZED
  EXPECT_LE(post_rise, 2 * size_kib + kSlackKiB);
  EXPECT_LE(get_rise, 2 * size_kib + kSlackKiB);
  EXPECT_LE(gzip_rise, 2 * size_kib + kSlackKiB);
#endif
  EXPECT_EQ("", s.process().Stderr());
}

}  // namespace
}  // namespace parley
