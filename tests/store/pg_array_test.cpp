// PgIntegerArray: a bigint[] in the server's binary form, read without
// trusting its counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/pg_connection_pool.h"

namespace parley {
namespace {

// Emits the most significant byte first, the order PostgreSQL's binary formats use: 20 becomes 00
// 00 00 14. The shift binds tighter than the mask, so the mask cuts the already shifted value to
// one byte.
std::string be32(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(v >> shift & 0xff));
  }
  return out;
}
std::string be64(std::uint64_t v) { return be32(v >> 32) + be32(v & 0xffffffffu); }

// One dimension of int8 elements; `length` of each as given.
std::string array(const std::vector<std::int64_t>& values, std::uint32_t oid = 20,
                  std::uint32_t length = 8) {
  // Five words: dimensions, NULL flag, element type, element count, lower bound. The flag stays 0
  // even for the NULL case, so there the element's own length has to give it away.
  std::string out = be32(1) + be32(0) + be32(oid) +
                    be32(static_cast<std::uint32_t>(values.size())) + be32(1);
  for (std::int64_t v : values) {
    // `length` changes the prefix alone; eight value bytes follow whatever it says.
    out += be32(length) + be64(static_cast<std::uint64_t>(v));
  }
  return out;
}

TEST(PgArrayTest, ReadsABigintArrayAndRefusesWhatDoesNotAddUp) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    std::vector<std::int64_t> values;
  };
  const std::string two = array({7, -1});
  // `two` is 20 header bytes plus 2 * 12, so 44; the cut case has 43.
  const Case cases[] = {
      {"empty", be32(0) + be32(0) + be32(20), true, {}},
      {"two", two, true, {7, -1}},
      {"another type", array({7}, 23), false, {}},
      {"a NULL element", array({7}, 20, 0xffffffffu), false, {}},
      {"cut short", two.substr(0, two.size() - 1), false, {}},
      {"more than it holds", be32(1) + be32(0) + be32(20) + be32(1000000) + be32(1),
       false, {}},
      {"bytes after it", two + "x", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> values;
    EXPECT_EQ(PgIntegerArray(c.bytes, &values), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(values, c.values) << c.what;
    }
  }
}

}  // namespace
}  // namespace parley
