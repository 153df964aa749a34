// CompareUserRows: which changes of the user rows the pages can be told
// (a zone, a first row, a rename) and which need every viewer to read its
// window again.
#include "chat/user_row_changes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace parley {
namespace {

// The pair is the name, then the zone, for each address.
UserRows rowsOf(const std::map<std::string, std::pair<std::string, std::string>>& rows) {
  UserRows r;
  for (const auto& [ip, row] : rows) r.rows[ip] = {row.first, row.second};
  return r;
}

// Two cases that reset are easy to misread. In "a name handed on", ann becomes bob and bob becomes
// rob; applied one after the other, those renames would turn ann into rob. In "nothing the rows
// show", equal rows are a reset as well, not an empty set of changes.
TEST(UserRowChangesTest, TellsWhatThePagesCanApplyAndResetsForTheRest) {
  const UserRows before = rowsOf({{"a", {"ann", "UTC"}}, {"b", {"bob", "UTC"}}});
  struct Case {
    const char* what;
    UserRows after;
    bool reset;
    // `zoned` and `renames` are compared only when no reset is expected, so the reset cases leave
    // them empty.
    std::set<std::string> zoned;
    std::set<std::pair<std::string, std::string>> renames;
  };
  const Case cases[] = {
      {"a zone", rowsOf({{"a", {"ann", "Asia/Tokyo"}}, {"b", {"bob", "UTC"}}}),
       false, {"a"}, {}},
      {"a first row, no older messages",
       rowsOf({{"a", {"ann", "UTC"}}, {"b", {"bob", "UTC"}}, {"new", {"cy", ""}}}),
       false, {"new"}, {}},
      {"a first row of an address with older messages",
       rowsOf({{"a", {"ann", "UTC"}}, {"b", {"bob", "UTC"}}, {"old", {"dee", ""}}}),
       true, {}, {}},
      {"a rename and a zone", rowsOf({{"a", {"anna", "Asia/Tokyo"}}, {"b", {"bob", "UTC"}}}),
       false, {"a"}, {{"ann", "anna"}}},
      {"two renames", rowsOf({{"a", {"anna", "UTC"}}, {"b", {"bobby", "UTC"}}}),
       false, {}, {{"ann", "anna"}, {"bob", "bobby"}}},
      {"a name handed on", rowsOf({{"a", {"bob", "UTC"}}, {"b", {"rob", "UTC"}}}),
       true, {}, {}},
      {"a name that becomes \"\"", rowsOf({{"a", {"", "UTC"}}, {"b", {"bob", "UTC"}}}),
       true, {}, {}},
      {"a row gone", rowsOf({{"a", {"ann", "UTC"}}}), true, {}, {}},
      {"nothing the rows show", before, true, {}, {}},
  };
  for (const Case& c : cases) {
    // The two 16s bound the new addresses and the renames, in that order. The callback says
    // whether an address has older messages: "new" has none and can be told as a zone, while "old"
    // has some and forces a reset.
    const UserRowChanges got = CompareUserRows(
        before, c.after, 16, 16, [](const std::string& ip) -> std::optional<bool> {
          if (ip == "new") return false;
          return true;
        });
    EXPECT_EQ(got.reset, c.reset) << c.what;
    if (c.reset) continue;
    // Compared as sets, so the order in which changes are reported does not matter.
    EXPECT_EQ(std::set<std::string>(got.zoned.begin(), got.zoned.end()), c.zoned)
        << c.what;
    using Renames = std::set<std::pair<std::string, std::string>>;
    EXPECT_EQ(Renames(got.renames.begin(), got.renames.end()), c.renames)
        << c.what;
  }
  // Past its bounds: more new addresses, or more renames, than allowed.
  const UserRows many = rowsOf({{"a", {"anna", "UTC"}}, {"b", {"bobby", "UTC"}}});
  // The same two renames passed above under a bound of 16; a bound of 1 alone makes them a reset.
  EXPECT_TRUE(CompareUserRows(before, many, 16, 1,
                              [](const std::string&) { return false; })
                  .reset);
  const UserRows more = rowsOf(
      {{"a", {"ann", "UTC"}}, {"b", {"bob", "UTC"}}, {"c", {"c", ""}}, {"d", {"d", ""}}});
  // c and d are two new addresses against a bound of 1. Neither has older messages, so the bound
  // is the reason for the reset.
  EXPECT_TRUE(CompareUserRows(before, more, 1, 16,
                              [](const std::string&) { return false; })
                  .reset);
  // Not knowing whether an address has older messages is a reset.
  EXPECT_TRUE(CompareUserRows(before, more, 16, 16,
                              [](const std::string&) { return std::nullopt; })
                  .reset);
}

}  // namespace
}  // namespace parley
