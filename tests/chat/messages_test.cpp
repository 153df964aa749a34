/*
 * Exercises posting, deleting and counting messages over the endpoints, checking both the answers
 * and what is left in the store. The default peer kA is registered as ann, while kB has no user
 * and serves to show the refusals. Each case begins with an empty store whose ids start at 1,
 * which lets the tests name a message by its number.
 */
#include <gtest/gtest.h>

#include <string>

#include "chat/server.h"
#include "registered_client.h"

namespace parley {
namespace {

using test::FakeResponseWriter;

class MessagesTest : public RegisteredClientTest {
 protected:
  FakeResponseWriter post(const std::string& body, const char* peer = kA) {
    // The body is sent as given, so tests can also pass malformed JSON.
    return h_->Serve("PUT", "/messages", body, peer);
  }
  FakeResponseWriter remove(const std::string& id, const char* peer = kA) {
    // The id always travels as a JSON string; the case that sends a number builds its own request.
    return h_->Serve("DELETE", "/messages", "{\"messageId\":\"" + id + "\"}", peer);
  }
  std::string length() { return h_->Serve("GET", "/messages/length").body; }
  // The contents of the stored messages, in id order.
  std::string contents() {
    return query("SELECT content FROM messages ORDER BY id");
  }
};

TEST_P(MessagesTest, PostStoresTheContentAndNamesTheSender) {
  EXPECT_EQ("{\"length\":0}\n", length());
  FakeResponseWriter w = post("{\"MESSAGE\": \"hello\\nworld\"}");
  EXPECT_EQ(200, w.status);
  EXPECT_EQ("application/json", w.header.Get("Content-Type"));
  EXPECT_EQ("{\"from\":\"ann\",\"status\":\"Message received\"}\n", w.body);
  // A missing field, a null document and a null field are each accepted and stored as an empty
  // message.
  for (const char* body : {"{}", "null", "{\"message\": null}"}) {
    EXPECT_EQ(200, post(body).status) << body;
  }
  EXPECT_EQ("{\"length\":4}\n", length());
  // Each row is followed by a newline: the first gives its own two lines, and the three empty
  // messages add one newline each.
  EXPECT_EQ("hello\nworld\n\n\n\n", contents());
}

TEST_P(MessagesTest, UnregisteredSendersAreRefusedBeforeTheBodyIsRead) {
  // The body is malformed, yet the answer is 401 and not 400, so the sender is checked before
  // parsing. The same body from a registered sender gives 400.
  FakeResponseWriter w = post("{not json", kB);
  EXPECT_EQ(401, w.status);
  EXPECT_EQ("{\"error\": \"IP 127.0.0.3 not registered with username\"}\n", w.body);
  EXPECT_EQ(400, post("{not json").status);
  EXPECT_EQ(400, post("{\"message\": 5}").status);
  EXPECT_EQ("{\"length\":0}\n", length());
}

TEST_P(MessagesTest, DeleteOnlyTheCallersOwnMessage) {
  ASSERT_EQ(200, post("{\"message\":\"one\"}").status);
  // Someone else's message gets the same answer as one that does not exist, and it stays stored:
  // the owner's delete further down still succeeds.
  EXPECT_EQ("{\"error\": \"Message not found\"}\n", remove("1", kB).body);
  EXPECT_EQ(404, remove("1", kB).status);
  EXPECT_EQ(404, remove("", kA).status);
  EXPECT_EQ(404, remove("abc", kA).status);
  // A number is the wrong type and gives 400, whereas a missing id is merely not found.
  EXPECT_EQ(400, h_->Serve("DELETE", "/messages", "{\"messageId\": 1}", kA).status);
  EXPECT_EQ(404, h_->Serve("DELETE", "/messages", "{}", kA).status);
  FakeResponseWriter w = remove("1");
  EXPECT_EQ(200, w.status);
  EXPECT_EQ("{\"status\":\"Message deleted\"}\n", w.body);
  EXPECT_EQ(404, remove("1").status);
}

TEST_P(MessagesTest, IdTextsThatReadAsTheNumberMatch) {
  // Each round posts one message and deletes it, so the ids run 1, 2, 3, 4 in step with the texts.
  // This relies on ids not being reused: if 1 were handed out again, "2.0" would match nothing.
  for (const char* id : {"1", "2.0", "+3", " 4 "}) {
    ASSERT_EQ(200, post("{\"message\":\"m\"}").status);
    EXPECT_EQ(200, remove(id).status) << id;
  }
}

TEST_P(MessagesTest, LengthCountsEveryListedFragment) {
  ASSERT_EQ(200, post("{\"message\":\"a\"}").status);
  ASSERT_EQ(200, post("{\"message\":\"b\"}").status);
  // A second user row for the same address lists its messages twice.
  EXPECT_TRUE(h_->server().Database->UserAdd("127.0.0.2", "twin"));
  // Two messages times two user rows make 4: the length counts listed fragments, not stored
  // messages, and must agree with the listing below.
  EXPECT_EQ("{\"length\":4}\n", length());
  int listed = 0;
  h_->server().Database->MessagesGet(
      "", [](const std::string&) {}, [&](const Message&) { ++listed; });
  EXPECT_EQ(4, listed);
}

TEST_P(MessagesTest, AFailedInsertAnswers500AndStoresNothing) {
  h_->RefuseWritesTo("messages");
  // Capturing has to start before the request, as the server prints the store's error while
  // answering, and it ends before the later checks print anything.
  testing::internal::CaptureStdout();
  FakeResponseWriter w = post("{\"message\":\"lost\"}");
  EXPECT_EQ("writes refused\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(500, w.status);
  EXPECT_EQ("{\"error\": \"Database error\"}\n", w.body);
  EXPECT_EQ("{\"length\":0}\n", length());
}

TEST_P(MessagesTest, OtherMethodsGet405) {
  // Method names are matched with their case, so "put" is refused although PUT is served here. PUT
  // is in turn refused on /messages/length.
  for (const char* method : {"HEAD", "POST", "put", "OPTIONS"}) {
    EXPECT_EQ(405, h_->Serve(method, "/messages").status) << method;
  }
  for (const char* method : {"PUT", "HEAD", "get"}) {
    EXPECT_EQ(405, h_->Serve(method, "/messages/length").status) << method;
  }
}

PARLEY_ON_BOTH_STORES(MessagesTest);

}  // namespace
}  // namespace parley
