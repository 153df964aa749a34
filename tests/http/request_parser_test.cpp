// What a request head costs once parsed: the charge that RequestReader
// counts against the head limit, checked against the heap blocks that
// reading the head really holds (counted by this binary's operator new).
#include "http/request_parser.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <new>
#include <string>

#include "util/byte_source.h"

namespace {

// The bytes of the heap blocks that operator new has handed out and that
// are not deleted yet, and the most there were since the last reset.
// Counted on the one thread that runs these tests.
thread_local long live_bytes = 0;
thread_local long peak_bytes = 0;

void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  live_bytes += static_cast<long>(malloc_usable_size(p));
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes -= static_cast<long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace parley {
namespace {

constexpr const char* kStart = "GET / HTTP/1.1\r\nHost: x\r\n";

// A head of the request line, Host, `count` lines `line` and then `last`.
std::string headOf(std::size_t count, const std::string& line,
                   const std::string& last = "") {
  std::string head = kStart;
  head.reserve(head.size() + count * line.size() + last.size() + 2);
  for (std::size_t i = 0; i < count; ++i) head += line;
  return head + last + "\r\n";
}

struct Case {
  const char* what;
  std::string head;
  RequestReader::Head want;
};

// Heads near the limits: what is accepted costs at most kParsedHeadLimit,
// while parsing at most twice that, and many tiny fields are refused as an
// overlong head is.
TEST(RequestParserTest, AParsedHeadCostsAtMostItsLimit) {
  const Case kCases[] = {
      {"262,080 empty fields and a length",
       headOf(262080, "a:\r\n", "Content-Length: 10\r\n"),
       RequestReader::Head::kTooLarge},
      {"20,000 short fields", headOf(20000, "X-Field: some value\r\n"),
       RequestReader::Head::kTooLarge},
      {"8,000 empty fields", headOf(8000, "a:\r\n"),
       RequestReader::Head::kRequest},
      {"100 ordinary fields",
       headOf(100, "Accept-Language: en-GB,en;q=0.9,fr;q=0.8\r\n"),
       RequestReader::Head::kRequest},
      {"one value just inside the head limit",
       headOf(1, "X-A: " + std::string((1 << 20) - 200, 'a') + "\r\n"),
       RequestReader::Head::kRequest},
      {"values of 4 KiB up to the head limit",
       headOf(250, "X-B: " + std::string(4096, 'b') + "\r\n"),
       RequestReader::Head::kRequest},
      {"a coding of 1,000,000 bytes before chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " +
           std::string(1000000, 'c') + ", chunked\r\n\r\n",
       RequestReader::Head::kRequest},
      {"a target of 100,000 bytes",
       "GET /" + std::string(100000, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       RequestReader::Head::kRequest},
      {"a target of 1,000,000 bytes",
       "GET /" + std::string(1000000, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       RequestReader::Head::kTooLarge},
  };
  for (const Case& c : kCases) {
    StringSource source(c.head);
    RequestReader reader(&source);
    const long before = live_bytes;
    peak_bytes = live_bytes;
    {
      Request r;
      const RequestReader::Head got = reader.ReadHead(&r);
      const long held = live_bytes - before;
      const long peak = peak_bytes - before;
      EXPECT_EQ(c.want, got) << c.what;
      std::printf("[ figures  ] %s (%zu bytes): held %ld KiB, peak %ld KiB\n",
                  c.what, c.head.size(), held >> 10, peak >> 10);
      if (got == RequestReader::Head::kRequest) {
        EXPECT_LE(reader.HeadCost(), kParsedHeadLimit) << c.what;
        // The charge covers what is held, but for the parser and buffer
        // themselves (a few KiB).
        EXPECT_LE(held, static_cast<long>(reader.HeadCost()) + (16 << 10))
            << c.what;
      }
      EXPECT_LE(peak, static_cast<long>(2 * kParsedHeadLimit + (256 << 10)))
          << c.what;
    }
  }
}

TEST(RequestParserTest, TheHeadAfterALargeOneIsReadFromASmallBuffer) {
  const std::string second = "GET /two HTTP/1.1\r\nHost: x\r\n\r\n";
  StringSource source(headOf(1, "X-A: " + std::string(900000, 'a') + "\r\n") +
                      second);
  RequestReader reader(&source);
  Request first;
  ASSERT_EQ(RequestReader::Head::kRequest, reader.ReadHead(&first));
  const long before = live_bytes;
  Request r;
  ASSERT_EQ(RequestReader::Head::kRequest, reader.ReadHead(&r));
  EXPECT_EQ("/two", r.target);
  EXPECT_LT(live_bytes - before, 128 << 10);
}

}  // namespace
}  // namespace parley
