/*
 * Checks the HTML page of GET /messages: the fragments and their escaping, times in the viewer's
 * zone, the template file, and two ways of saving work, which are sharing one page per zone and
 * growing a page from the last one. Most tests change the store, fetch with page() and compare the
 * body or parts of it. Because a reused page looks the same as a new one, counters of renders and
 * growths tell them apart. The final test calls the template functions without a server.
 */
#include "chat/message_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "chat/message_pages.h"
#include "chat/page_cache.h"
#include "endpoint_fixture.h"
#include "testutil/fake_http.h"

namespace parley {
namespace {

using test::FakeResponseWriter;

// A peer carries a port, while messages are stored under the bare address: a name registered by
// kPoster appears on messages of 127.0.0.3.
constexpr char kViewer[] = "127.0.0.2:1000";
constexpr char kPoster[] = "127.0.0.3:1000";

class MessagePageTest : public EndpointTest {
 protected:
  // Stores a message with a chosen creation time.
  void store(const std::string& ip, const std::string& content,
             const std::string& created_at) {
    h_->StoreMessageAt(ip, content, created_at);
  }
  void registerAs(const char* peer, const std::string& name) {
    ASSERT_EQ(200, h_->Serve("PUT", "/username", "{\"username\":\"" + name + "\"}", peer)
                       .status);
  }
  void setZone(const char* peer, const std::string& zone) {
    ASSERT_EQ(200, h_->Serve("POST", "/timezone", "{\"timezone\":\"" + zone + "\"}", peer)
                       .status);
  }
  std::string page(const char* peer = kViewer) {
    FakeResponseWriter w = h_->Serve("GET", "/messages", "ignored body", peer);
    EXPECT_EQ(200, w.status);
    EXPECT_EQ("text/html", w.header.Get("Content-Type"));
    // The page has to go out in a single write, not fragment by fragment.
    EXPECT_EQ(1, w.writes);
    return w.body;
  }
  static std::string fragment(const std::string& id, const std::string& name,
                              const std::string& time, const std::string& text) {
    return "<p>" + id + "<br><span class=\"username\">" + name +
           "</span><br><span class=\"timestamp\">" + time +
           "</span><br><span class=\"message\">" + text + "</span></p>";
  }
};

TEST_P(MessagePageTest, EmptyListRemovesThePlaceholder) {
  EXPECT_EQ("<main></main>\n", page());
}

TEST_P(MessagePageTest, FragmentsFollowEachOtherEscapedInOrder) {
  registerAs(kPoster, "bo_b");
  // The stored {{body}} must come out as plain text: message content put into the template is not
  // searched for a placeholder again. The line break stays as it is.
  store("127.0.0.3", "a<b & \"c\" 'd'\nline two {{body}}", "2024-03-01 14:05:09");
  // A message whose address has no user row is still listed, with an empty name.
  store("127.0.0.9", "no user row", "2024-03-01 14:05:10");
  EXPECT_EQ("<main>" +
                fragment("1", "bo_b", "2024-03-01 14:05:09",
                         "a&lt;b &amp; &#34;c&#34; &#39;d&#39;\nline two {{body}}") +
                fragment("2", "", "2024-03-01 14:05:10", "no user row") +
                "</main>\n",
            page());
}

TEST_P(MessagePageTest, TimesAreShownInTheViewersZone) {
  registerAs(kPoster, "p");
  store("127.0.0.3", "m", "2024-03-01 14:05:09");
  struct Case {
    const char* zone;
    const char* shown;
  };
  // New York is five hours behind UTC on this date, before summer time starts, so 14:05:09 becomes
  // 09:05:09; Kolkata is five and a half hours ahead. The last three names fall back to UTC. The
  // one with ".." would lead to Tokyo's data if followed as a path from a zoneinfo directory, so
  // 14:05:09 shows that it is not.
  const Case kCases[] = {
      {"Asia/Tokyo", "2024-03-01 23:05:09"},
      {"America/New_York", "2024-03-01 09:05:09"},
      {"Asia/Kolkata", "2024-03-01 19:35:09"},
      {"", "2024-03-01 14:05:09"},
      {"Not/AZone", "2024-03-01 14:05:09"},
      {"../zoneinfo/Asia/Tokyo", "2024-03-01 14:05:09"},
  };
  registerAs(kViewer, "viewer");
  for (const Case& c : kCases) {
    // The server answers 200 for the unknown names too, as setZone() asserts; the fallback shows
    // only in the page.
    setZone(kViewer, c.zone);
    EXPECT_NE(std::string::npos, page().find(c.shown)) << c.zone;
  }
  // A new user starts in New York; a viewer without a user row sees UTC.
  EXPECT_NE(std::string::npos, page(kPoster).find("2024-03-01 09:05:09"));
  EXPECT_NE(std::string::npos, page("127.0.0.77:1").find("2024-03-01 14:05:09"));
}

TEST_P(MessagePageTest, TemplateCases) {
  store("127.0.0.3", "x", "2024-03-01 14:05:09");
  const std::string frag = fragment("1", "", "2024-03-01 14:05:09", "x");
  const std::string path = h_->dir().File("messages.html");
  // Each rewrite of the file has to show in the very next page, with no restart of the server.
  test::WriteFile(path, "a{{body}}b{{body}}c");
  EXPECT_EQ("a" + frag + "b{{body}}c", page());
  test::WriteFile(path, "no placeholder");
  EXPECT_EQ("no placeholder", page());
  // Without its template the page is empty, but the status is still 200, which page() checks.
  std::filesystem::remove(path);
  EXPECT_EQ("", page());
}

TEST_P(MessagePageTest, ViewersOfOneZoneShareOnePageUntilTheStoreChanges) {
  h_->server().TEST_SetFileSettle(std::chrono::nanoseconds(0));
  MessagePageCache& pages = h_->server().TEST_MessagePages();
  store("127.0.0.3", "x", "2024-03-01 14:05:09");
  registerAs("127.0.0.4:1", "tokyo1");
  registerAs("127.0.0.5:1", "tokyo2");
  setZone("127.0.0.4:1", "Asia/Tokyo");
  setZone("127.0.0.5:1", "Asia/Tokyo");
  // Taken after the set-up, so that only the renders of the requests below are counted.
  const std::uint64_t before = pages.TEST_Renders();
  const std::string utc = page("127.0.0.6:1");
  EXPECT_EQ(utc, page("127.0.0.7:1"));
  const std::string tokyo = page("127.0.0.4:1");
  EXPECT_EQ(tokyo, page("127.0.0.5:1"));
  EXPECT_NE(utc, tokyo);
  // Four requests from two zones cost two renders: .6 and .7 have no user row and share the UTC
  // page, .4 and .5 share Tokyo's.
  EXPECT_EQ(before + 2, pages.TEST_Renders());
  // A post is a new state: one page more per zone.
  store("127.0.0.3", "y", "2024-03-01 14:05:10");
  EXPECT_NE(tokyo, page("127.0.0.4:1"));
  // The body is not looked at: the request is here so that a second Tokyo render would show in the
  // count below. One Tokyo and one UTC page more make 2 + 2 = 4.
  page("127.0.0.5:1");
  EXPECT_NE(utc, page("127.0.0.6:1"));
  EXPECT_EQ(before + 4, pages.TEST_Renders());
}

// A page after new and deleted messages alone is the last page with their
// fragments added and taken out; after any other change it is listed
// whole. Either way it is the page a server without kept pages makes.
TEST_P(MessagePageTest, APageAfterNewAndDeletedMessagesGrowsFromTheLastOne) {
  h_->server().TEST_SetFileSettle(std::chrono::nanoseconds(0));
  MessagePages& pages = h_->server().TEST_Pages();
  registerAs(kPoster, "poster");
  registerAs(kViewer, "viewer");
  setZone(kViewer, "Asia/Tokyo");
  store("127.0.0.3", "first", "2024-03-01 14:05:09");
  // Makes the reference page with caching off, then switches it on again so that the steps after
  // it run with kept pages.
  const auto fresh = [&] {
    h_->server().TEST_SetCaching(false);
    const std::string made = page();
    h_->server().TEST_SetCaching(true);
    return made;
  };
  // The steps run in order on one store and build on each other. Ids follow the order of storing:
  // "first" is 1, "second" 2, "third" 3, "fourth" 4, "after" 5 and "fifth" 6. The deletes name ids
  // 2, 1 and 6, so a message stored earlier in the list would shift them.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool grows;
  };
  const Step steps[] = {
      {"a post", [&] { store("127.0.0.3", "second", "2024-03-01 14:05:10"); },
       true},
      {"two posts, one without a user row",
       [&] {
         // Both posts come before the next page, which takes them in with one growth, not two.
         store("127.0.0.3", "third", "2024-03-01 14:05:11");
         store("127.0.0.9", "fourth", "2024-03-01 14:05:12");
       },
       true},
      {"a delete",
       [&] {
         EXPECT_EQ(200, h_->Serve("DELETE", "/messages",
                                  "{\"messageId\":\"2\"}", kPoster)
                            .status);
       },
       true},
      {"a delete and a post",
       [&] {
         EXPECT_EQ(200, h_->Serve("DELETE", "/messages",
                                  "{\"messageId\":\"1\"}", kPoster)
                            .status);
         store("127.0.0.3", "after", "2024-03-01 14:05:12");
       },
       true},
      {"a post after the delete",
       [&] { store("127.0.0.3", "fifth", "2024-03-01 14:05:13"); }, true},
      {"a delete of the newest",
       [&] {
         EXPECT_EQ(200, h_->Serve("DELETE", "/messages",
                                  "{\"messageId\":\"6\"}", kPoster)
                            .status);
       },
       true},
      {"a post after that", [&] { store("127.0.0.3", "sixth", "2024-03-01 14:05:14"); },
       true},
      {"a rename", [&] { registerAs(kPoster, "p2"); }, false},
      {"a registration", [&] { registerAs("127.0.0.9:1", "late"); }, false},
      {"nothing", [] {}, false},
  };
  page();  // the first page, listed whole
  for (const Step& step : steps) {
    step.change();
    // Read after the change and just before the page, so the difference is what this one page did.
    const std::uint64_t grown = pages.TEST_Grown();
    const std::string kept = page();
    // A rename or registration can alter fragments already in the page, so it does not grow; with
    // no change at all there is nothing to add.
    EXPECT_EQ(pages.TEST_Grown(), grown + (step.grows ? 1 : 0)) << step.what;
    EXPECT_EQ(kept, fresh()) << step.what;
    EXPECT_EQ(kept, page()) << step.what;
  }
}

PARLEY_ON_BOTH_STORES(MessagePageTest);

TEST(GetMessageTemplateTest, ReplacesTheFirstPlaceholderOnly) {
  test::TempDir dir;
  test::WriteFile(dir.File("t.html"), "<{{body}}|{{body}}>");
  FileCache files;
  const auto page = [&](const char* name) {
    std::string out;
    // The callback appends to the output in place, right after the text before the placeholder.
    // What it writes contains {{body}} itself, and that must survive along with the template's
    // second one.
    getMessageTemplate(ReadMessageTemplate(files, dir.File(name)), &out,
                       [](std::string* body) { *body += "{{body}}!"; });
    return out;
  };
  EXPECT_EQ("<{{body}}!|{{body}}>", page("t.html"));
  // A missing file gives an empty page, without even the callback's text.
  EXPECT_EQ("", page("missing.html"));
}

}  // namespace
}  // namespace parley
