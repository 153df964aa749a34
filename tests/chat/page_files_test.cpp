// The page-file handlers: the chat page, its script and its style sheet,
// and the message template, read through the server's page-file cache.
#include <gtest/gtest.h>

#include <filesystem>

#include "chat/server.h"
#include "endpoint_fixture.h"
#include "testutil/fake_http.h"

namespace parley {
namespace {

using test::ServerHarness;

using PageFilesTest = EndpointTest;

// An edit and then a deletion of the index page show up in the very next reply. A deleted file
// still gives 200 and text/html, with nothing in the body.
TEST_P(PageFilesTest, AreReadOnEveryRequestAndMissingOnesAreEmpty) {
  ServerHarness& h = *h_;
  test::WriteFile(h.dir().File("index.html"), "changed");
  EXPECT_EQ("changed", h.Serve("GET", "/").body);
  std::filesystem::remove(h.dir().File("index.html"));
  test::FakeResponseWriter w = h.Serve("GET", "/");
  EXPECT_EQ(200, w.status);
  EXPECT_EQ("", w.body);
  EXPECT_EQ("text/html", w.header.Get("Content-Type"));
}

TEST_P(PageFilesTest, HandlersAndTemplateShowAnEditOnTheNextRequest) {
  ServerHarness& h = *h_;
  // Reads all three files once, so that the requests after the edit meet a server that has already
  // served the old contents.
  ASSERT_EQ("console.log('chat');\n", h.Serve("GET", "/root.js").body);
  ASSERT_EQ("<main></main>\n", h.Serve("GET", "/messages").body);
  ASSERT_EQ("<!doctype html><title>chat</title>\n", h.Serve("GET", "/").body);
  for (const char* name : {"root.js", "messages.html", "index.html"}) {
    ASSERT_TRUE(test::SetOldTimes(h.dir().File(name)));
  }
  test::NextTick();
  // The new script and index page are exactly as long as the old ones, since just letter case
  // differs, so file size alone cannot reveal the edit.
  test::WriteFile(h.dir().File("root.js"), "console.log('CHAT');\n");
  test::WriteFile(h.dir().File("messages.html"), "<main>[{{body}}]</main>\n");
  test::WriteFile(h.dir().File("index.html"), "<!doctype html><title>CHAT</title>\n");
  EXPECT_EQ("console.log('CHAT');\n", h.Serve("GET", "/root.js").body);
  // No message has been stored, so {{body}} is replaced by nothing and the brackets close up.
  EXPECT_EQ("<main>[]</main>\n", h.Serve("GET", "/messages").body);
  EXPECT_EQ("<!doctype html><title>CHAT</title>\n", h.Serve("GET", "/").body);
}

PARLEY_ON_BOTH_STORES(PageFilesTest);

}  // namespace
}  // namespace parley
