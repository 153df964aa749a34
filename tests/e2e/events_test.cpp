// The event streams on the real binary: a client that applies the events
// (and reloads /history on reset) shows what GET /messages shows; resuming
// misses nothing and repeats nothing; a reader that does not read is ended
// without hurting the others; thousands of open streams hold no thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/html_escape.h"
#include "json/value.h"
#include "testutil/event_client.h"
#include "testutil/fake_http.h"
#include "testutil/pg_test_server.h"
#include "testutil/server_process.h"

namespace parley {
namespace {

using test::EventClient;
using test::Fetch;
using test::HttpReply;
using test::StreamEvent;

#ifdef PARLEY_TEST_SANITIZED
// Sanitizer builds run slower, so they take fewer random steps and open fewer streams. A step adds
// at most one message, so even 150 steps stay well inside the 500 messages a Viewer loads.
constexpr int kSteps = 60;
constexpr int kManyStreams = 400;
#else
constexpr int kSteps = 150;
constexpr int kManyStreams = 2000;
#endif

// Looks through the members in order, so the first of two equal names wins. The pointer is into
// `object` and is valid only while that object lives. Null means the name is absent.
const json::Value* member(const json::Value& object, std::string_view name) {
  for (const auto& [key, value] : object.members) {
    if (key == name) return &value;
  }
  return nullptr;
}

// A missing member gives the same empty string as an empty one. number() then turns that into 0,
// so a reply without a seq reads as seq 0.
std::string text(const json::Value& object, std::string_view name) {
  const json::Value* v = member(object, name);
  return v != nullptr ? v->text : std::string();
}

// One message, kept as the strings the server sent, so that Page() can be compared with the
// listing byte for byte.
struct Entry {
  std::string id, sender, time, content;
};

// Ids are compared as numbers because as strings "10" would sort before "9". Empty input gives 0;
// text that does not begin with a number makes stoull throw.
std::uint64_t number(const std::string& digits) {
  return digits.empty() ? 0 : std::stoull(digits);
}

// A page as the shipped one would keep it: the window /history gave, with
// the events applied in place.
class Viewer {
 public:
  Viewer(int port, std::string ip) : port_(port), ip_(std::move(ip)) {}

  const std::string& ip() const { return ip_; }
  // The id of the last event applied, or the seq that Open() started from. It is the point
  // Reconnect() resumes at.
  std::uint64_t last() const { return last_; }
  int resets() const { return resets_; }
  int renames() const { return renames_; }

  // Loads /history and returns its seq (0 on failure).
  std::uint64_t Load() {
    // The window has to hold all the messages in the store, since Page() is compared with the
    // whole listing.
    HttpReply r = Fetch(port_, "GET", "/history?limit=500", "", {}, ip_);
    EXPECT_EQ(200, r.status) << r.body;
    json::ParseResult parsed = json::ParseWhole(r.body);
    if (!parsed.value) {
      ADD_FAILURE() << r.body;
      return 0;
    }
    // Emptied only once the reply has parsed, so a reload replaces the window instead of adding to
    // it.
    view_.clear();
    const json::Value* messages = member(*parsed.value, "messages");
    if (messages != nullptr) {
      for (const json::Value& m : messages->items) {
        view_.push_back({text(m, "id"), text(m, "sender"), text(m, "time"),
                         text(m, "content")});
      }
    }
    return number(text(*parsed.value, "seq"));
  }

  // Loads the window and opens the stream after it.
  void Open() {
    // The window comes first and the stream starts at its seq, so a change made between the two
    // requests is not lost. With seq 7 the stream is asked for after=7, and a change numbered 8
    // made before it opens still arrives.
    last_ = Load();
    stream_ = std::make_unique<EventClient>(
        port_, "/events?after=" + std::to_string(last_), ip_);
    ASSERT_TRUE(stream_->ok());
  }

  // Drops the connection and resumes it as a browser does, with the last
  // id it got in Last-Event-ID (and the original URL's older after=).
  void Reconnect() {
    // Destroys the old client before the new one is built. Assignment alone would construct the
    // second while the first still existed.
    stream_.reset();
    // The URL keeps a stale after=1 while the header carries the real position. If the server went
    // by the URL, the viewer would get a needless reset or ids it already has, and Apply() fails
    // on the latter.
    stream_ = std::make_unique<EventClient>(
        port_, "/events?after=1", ip_,
        std::vector<std::pair<std::string, std::string>>{
            {"Last-Event-ID", std::to_string(last_)}});
    ASSERT_TRUE(stream_->ok());
  }

  // Applies events until every change numbered up to the server's current
  // seq has arrived.
  void Sync() {
    // Only the seq is wanted here, so one message is enough. It is read after the change under
    // test was made, which makes it the target the stream has to reach.
    HttpReply r = Fetch(port_, "GET", "/history?limit=1", "", {}, ip_);
    json::ParseResult parsed = json::ParseWhole(r.body);
    ASSERT_TRUE(parsed.value.has_value()) << r.body;
    const std::uint64_t seq = number(text(*parsed.value, "seq"));
    // Reads nothing if the viewer is already there. At last_ 5 and seq 7 it reads until an event
    // with id 7 or more has come; one event may cover several numbers, so events are not counted.
    while (last_ < seq) {
      std::optional<StreamEvent> e = stream_->Next();
      ASSERT_TRUE(e.has_value())
          << ip_ << " waits for " << seq << " at " << last_;
      Apply(*e);
    }
  }

  // Takes one event into the view. Ids must rise strictly: after 7, another 7 or a 6 is a failure,
  // while a jump to 9 is accepted.
  void Apply(const StreamEvent& e) {
    const std::uint64_t id = number(e.id);
    EXPECT_GT(id, last_) << "repeated or out of order: " << e.id;
    // Set before the early returns below, so that an id alone and a reset move the resume point
    // too. Otherwise Sync() would go on waiting for a number that had already passed.
    last_ = id;
    if (e.type.empty()) return;  // an id alone: nothing to show
    if (e.type == "reset") {
      ++resets_;
      // The seq that Load() returns is left unused: last_ stays at the reset's own id. The new
      // window may therefore already contain changes whose events are still to come, and the
      // branches below have to tolerate that.
      Load();
      return;
    }
    json::ParseResult parsed = json::ParseWhole(e.data);
    ASSERT_TRUE(parsed.value.has_value()) << e.data;
    if (e.type == "rename") {
      ++renames_;
      const std::string from = text(*parsed.value, "from");
      // Events name the sender by text, not by address, so all entries under the old name change.
      // After a reload that already shows the new name nothing matches, and the event does no
      // harm.
      for (Entry& x : view_) {
        if (x.sender == from) x.sender = text(*parsed.value, "to");
      }
      return;
    }
    const std::string message_id = text(*parsed.value, "id");
    const std::uint64_t n = number(message_id);
    auto same = [&](const Entry& x) { return x.id == message_id; };
    if (e.type == "delete") {
      // An id that is not in the view leaves it as it was, as when a reload has already dropped
      // the message.
      view_.erase(std::remove_if(view_.begin(), view_.end(), same),
                  view_.end());
      return;
    }
    ASSERT_EQ("message", e.type);
    // A message that a reload already brought is not added twice.
    if (std::any_of(view_.begin(), view_.end(), same)) return;
    // Keeps the view in ascending id order, which is the order Page() prints. With 3 and 5 in
    // view, 4 goes before 5; an id above both finds no larger one and goes to the end.
    auto at = std::find_if(view_.begin(), view_.end(),
                           [&](const Entry& x) { return number(x.id) > n; });
    view_.insert(at,
                 {message_id, text(*parsed.value, "sender"),
                  text(*parsed.value, "time"), text(*parsed.value, "content")});
  }

  // The message page this view amounts to.
  std::string Page() const {
    // Must follow the server's markup to the byte, final line feed included, because the test
    // compares whole bodies. An empty view gives just the frame.
    std::string body = "<html><body>";
    for (const Entry& e : view_) {
      body += "<p>";
      AppendHtmlEscaped(&body, e.id);
      body += "<br><span class=\"username\">";
      AppendHtmlEscaped(&body, e.sender);
      body += "</span><br><span class=\"timestamp\">";
      AppendHtmlEscaped(&body, e.time);
      body += "</span><br><span class=\"message\">";
      AppendHtmlEscaped(&body, e.content);
      body += "</span></p>";
    }
    return body + "</body></html>\n";
  }

  EventClient& stream() { return *stream_; }

 private:
  const int port_;
  const std::string ip_;
  std::vector<Entry> view_;
  // Null until Open() has run, so Open() comes before any Sync() that has events to read.
  std::unique_ptr<EventClient> stream_;
  std::uint64_t last_ = 0;
  int resets_ = 0;
  int renames_ = 0;
};

// True for status 200 only. Setup calls assert it; the random steps ignore it, since a refused
// request must leave views and listing in agreement as well.
bool put(int port, std::string_view path, const std::string& body,
         const std::string& ip, std::string_view method = "PUT") {
  return Fetch(port, method, path, body, {}, ip).status == 200;
}

// Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'. Other characters,
// line feeds included, go in unchanged.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The binary on either store, and SQL run on that store by another process
// (another server, on PostgreSQL), with texts as the store keeps them.
class BinaryOnStore {
 public:
  // When PostgreSQL is not available this returns early with skipped_ set and server_ null.
  // Callers therefore look at skipped() before they touch server(), Query() or Write().
  explicit BinaryOnStore(test::StoreKind kind) : kind_(kind) {
    std::string paths;
    if (kind == test::StoreKind::kPostgres) {
      std::string reason;
      test::PgTestServer* pg = test::PgTestServer::Shared(&reason);
      if (pg == nullptr) {
        skipped_ = reason;
        return;
      }
      // Each store gets a database of its own, so tests sharing the one PostgreSQL server do not
      // see each other's rows.
      url_ = pg->NewDatabase();
      paths = ", \"databaseUrl\": " + jsonText(url_);
    }
    server_ = std::make_unique<test::TestServer>("\"nameMaxLength\": 20", "",
                                                 "127.0.0.1", paths);
  }
  // Why the store is not there ("" when it is).
  const std::string& skipped() const { return skipped_; }
  test::TestServer& server() { return *server_; }
  // `s` as a literal of a text column.
  std::string Text(const std::string& s) const {
    // On PostgreSQL the text columns hold UTF-8 bytes, so a literal has to be converted: o'k
    // becomes convert_to('o''k', 'UTF8'). Read() is the way back.
    return kind_ == test::StoreKind::kPostgres
               ? "convert_to(" + quoted(s) + ", 'UTF8')"
               : quoted(s);
  }
  // `column` of a text column, read as text.
  std::string Read(const std::string& column) const {
    return kind_ == test::StoreKind::kPostgres
               ? "convert_from(" + column + ", 'UTF8')"
               : column;
  }
  // The rows of `sql` as "a|b" lines.
  std::string Query(const std::string& sql) {
    if (kind_ == test::StoreKind::kSqlite) {
      return test::QueryDatabase(server_->db_path(), sql);
    }
    test::PgSide side(url_);
    return side.Rows(sql);
  }
  // Runs the write `sql`; on PostgreSQL it counts itself as a change, in
  // the same transaction, as every server's writes do.
  void Write(const std::string& sql) {
    // SQLite gets the bare statement, with no change counter: the running server has to notice the
    // write from the file itself.
    if (kind_ == test::StoreKind::kSqlite) {
      test::QueryDatabase(server_->db_path(), sql);
      return;
    }
    test::PgSide side(url_);
    // One transaction, so no other session sees the new rows without the new count. The upsert
    // inserts n = 1 when slot 0 has no row yet and otherwise adds one to the stored value, such as
    // 4 to 5.
    side.Exec("BEGIN; " + sql +
              "; INSERT INTO changes (slot, n) VALUES (0, 1) ON CONFLICT "
              "(slot) DO UPDATE SET n = changes.n + 1; COMMIT");
  }

 private:
  // Escapes quotes and backslashes only, which is enough for a connection URL without control
  // characters.
  static std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  test::StoreKind kind_;
  std::string skipped_;
  std::string url_;
  std::unique_ptr<test::TestServer> server_;
};

// Raises the soft limit to the hard one. It has to run before the server is started, because a
// child process inherits the limit and both ends need a descriptor per stream. A failure is not
// reported here; it would show as a stream that does not open.
void raiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST(EventsTest, HeadIsSentAtOnceUncompressed) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  EventClient c(s.port(), "/events", "127.0.0.2");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(0u, c.head().find("HTTP/1.1 200 OK\r\n")) << c.head();
  EXPECT_NE(std::string::npos,
            c.head().find("\r\nContent-Type: text/event-stream\r\n"));
  // Matched with the line ends on both sides, so that the whole header line has to be equal and
  // not just a part of it.
  EXPECT_NE(std::string::npos,
            c.head().find("\r\nCache-Control: no-store\r\n"));
  EXPECT_NE(std::string::npos, c.head().find("\r\nX-Accel-Buffering: no\r\n"));
  EXPECT_EQ(std::string::npos, c.head().find("Content-Encoding"));
  EXPECT_EQ(std::string::npos, c.head().find("Content-Length"));
  // The first comment comes with the head, before any change.
  EXPECT_FALSE(c.Next(300).has_value());
  // Counted after the wait above, during which the client read what had come: one comment and no
  // event.
  EXPECT_EQ(1, c.comments());
  EXPECT_EQ(405, Fetch(s.port(), "POST", "/events").status);
  EXPECT_EQ(405, Fetch(s.port(), "PUT", "/history").status);
}

class EventsOnStoreTest : public testing::TestWithParam<test::StoreKind> {};

TEST_P(EventsOnStoreTest, AppliedEventsShowWhatTheListingShows) {
  BinaryOnStore store(GetParam());
  // Checked before server() is used, as there is no server behind a skipped store.
  if (!store.skipped().empty()) {
    test::ReportPostgresSkipped(store.skipped());
    GTEST_SKIP() << store.skipped();
  }
  test::TestServer& s = store.server();
  ASSERT_TRUE(s.ok()) << s.process().Stdout();
  const int port = s.port();
  const std::vector<std::string> clients = {"127.0.3.1", "127.0.3.2",
                                            "127.0.3.3", "127.0.3.4"};
  // The last zone does not exist. The SQL step below stores it directly, so the listing and the
  // events must agree on the times even then.
  const std::vector<std::string> zones = {"Asia/Tokyo", "UTC", "Europe/Berlin",
                                          "America/New_York", "No/Such_Zone"};
  // Raw bytes for SQL literals: markup, quotes, a line feed, U+2028, an accented letter and
  // braces, each of which could be escaped differently in JSON and in HTML.
  const std::vector<std::string> contents = {"hello",
                                             "",
                                             "<b>&amp;\"'</b>",
                                             "line\nbreak",
                                             "\xe2\x80\xa8 sep",
                                             "caf\xc3\xa9",
                                             "{{body}}"};
  // The same kinds of text as JSON strings' insides, for posts.
  const std::vector<std::string> posted = {"hello",
                                           "",
                                           "<b>&amp;\\\"'</b>",
                                           "line\\nbreak",
                                           "\\u2028 sep",
                                           "caf\xc3\xa9",
                                           "{{body}}"};
  // The default seed repeats the same picks from run to run; setting the variable tries another
  // sequence.
  const char* seed = std::getenv("PARLEY_TEST_SEED");
  std::mt19937 rng(seed != nullptr ? std::atoi(seed) : 26);
  // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap around to the largest size; this is
  // why the delete steps check for an empty list first.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // One counter for all generated names, whatever their prefix, because usernames are unique in
  // the store.
  int names = 0;
  ASSERT_TRUE(put(port, "/username", "{\"username\":\"v1\"}", clients[0]));
  ASSERT_TRUE(put(port, "/messages", "{\"message\":\"first\"}", clients[0]));

  std::vector<std::unique_ptr<Viewer>> viewers;
  for (const char* ip : {"127.0.3.1", "127.0.3.2", "127.0.4.9"}) {
    viewers.push_back(std::make_unique<Viewer>(port, ip));
    viewers.back()->Open();
  }
  int resets_seen = 0;
  for (int step = 0; step < kSteps; ++step) {
    const std::string& who = clients[pick(clients.size())];
    // Read from the store at each step, because earlier steps, some of them past the server,
    // changed which ids exist and who owns them.
    const std::string rows = store.Query(
        "SELECT id, " + store.Read("ip_address") + " FROM messages ORDER BY id");
    std::vector<std::pair<std::string, std::string>> messages;
    for (std::size_t at = 0; at < rows.size();) {
      const std::size_t eol = rows.find('\n', at);
      const std::string line = rows.substr(at, eol - at);
      at = eol + 1;
      const std::size_t bar = line.find('|');
      if (bar != std::string::npos) {
        messages.emplace_back(line.substr(0, bar), line.substr(bar + 1));
      }
    }
    std::string what;
    // Twelve equal chances: three are posts and two are inserts by another process, against three
    // for the two kinds of delete, so the list tends to fill rather than stay empty.
    switch (pick(12)) {
      case 0:
      case 1:
      case 2:
        what = "post";
        // The step number is appended to tell the posts apart, which also means that the empty
        // text is posted as a number and not as nothing.
        put(port, "/messages",
            "{\"message\":\"" + posted[pick(posted.size())] +
                std::to_string(step) + "\"}",
            who);
        break;
      case 3:
        what = "delete";
        if (!messages.empty()) {
          const auto& [id, owner] = messages[pick(messages.size())];
          // Three spellings of one number, such as 7, +7 and 7.0. If the server deletes by any of
          // them, the event must still carry the id as the viewers hold it, or the message would
          // stay in their views.
          const std::string forms[] = {id, "+" + id, id + ".0"};
          put(port, "/messages", "{\"messageId\":\"" + forms[pick(3)] + "\"}",
              owner, "DELETE");
        }
        break;
      case 4:
        what = "register or rename";
        put(port, "/username",
            "{\"username\":\"n" + std::to_string(++names) + "\"}", who);
        break;
      case 5:
        what = "zone";
        put(port, "/timezone",
            "{\"timezone\":\"" + zones[pick(zones.size())] + "\"}", who,
            "POST");
        break;
      case 6:
      case 7:
        what = "insert by another process";
        store.Write("INSERT INTO messages (ip_address, content) VALUES (" +
                    store.Text(pick(3) == 0 ? "10.0.0.9" : who) + ", " +
                    store.Text(contents[pick(contents.size())]) + ")");
        break;
      case 8:
        what = "delete by another process";
        if (!messages.empty()) {
          store.Write("DELETE FROM messages WHERE id = " +
                      messages[pick(messages.size())].first);
        }
        break;
      case 9:
        what = "a second user row by another process";
        // The address may now have two user rows. Whichever name the server shows for it, the
        // viewers have to end up with the same one.
        store.Write("INSERT INTO users (ip_address, username) VALUES (" +
                    store.Text(who) + ", " +
                    store.Text("dup" + std::to_string(++names)) + ")");
        break;
      case 10:
        what = "rename and zone by another process";
        // Changes the name and the zone of the newest user row in one statement, so one write can
        // alter both senders and times. There is always such a row, since v1 was registered at the
        // start.
        store.Write("UPDATE users SET username = " +
                    store.Text("o" + std::to_string(++names)) +
                    ", timezone = " + store.Text(zones[pick(zones.size())]) +
                    " WHERE id = (SELECT max(id) FROM users)");
        break;
      case 11:
        what = "reconnect";
        // Nothing in the store changes in this step, and all the viewers were in step before it,
        // so the resumed stream must not bring an old event again.
        viewers[pick(viewers.size())]->Reconnect();
        break;
    }
    SCOPED_TRACE("step " + std::to_string(step) + " (" + what + ")");
    for (auto& v : viewers) {
      v->Sync();
      // A failed ASSERT inside Sync() leaves only that function. Without this check the loop would
      // go on comparing a view known to be behind.
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      // Asked from the viewer's own address, the same one its window and stream were asked from.
      const HttpReply page = Fetch(port, "GET", "/messages", "", {}, v->ip());
      ASSERT_EQ(page.body, v->Page())
          << "step " << step << " (" << what << ") viewer " << v->ip();
    }
  }
  int renames_seen = 0;
  for (auto& v : viewers) {
    resets_seen += v->resets();
    renames_seen += v->renames();
  }
  std::printf("[ figures  ] %d steps, %d resets and %d renames over %zu viewers\n",
              kSteps, resets_seen, renames_seen, viewers.size());
  // Nothing on standard error: no sanitizer finding either.
  EXPECT_EQ("", s.process().Stderr());
}

// Two instantiations rather than one, so that either store can be picked by its name in a test
// filter.
INSTANTIATE_TEST_SUITE_P(SQLite, EventsOnStoreTest,
                         testing::Values(test::StoreKind::kSqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, EventsOnStoreTest,
                         testing::Values(test::StoreKind::kPostgres));

TEST(EventsTest, ResumingMissesNothingAndRepeatsNothing) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  const int port = s.port();
  ASSERT_TRUE(put(port, "/username", "{\"username\":\"poster\"}", "127.0.0.2"));
  auto post = [&](int i) {
    ASSERT_TRUE(put(port, "/messages",
                    "{\"message\":\"m" + std::to_string(i) + "\"}",
                    "127.0.0.2"));
  };
  std::string last;
  {
    // Opened without after=, so it starts with what comes next: the registration above is not
    // sent, and m0 is the first event. The block closes the connection and leaves the id of m2 in
    // `last`.
    EventClient c(port, "/events", "127.0.0.3");
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 3; ++i) post(i);
    for (int i = 0; i < 3; ++i) {
      std::optional<StreamEvent> e = c.Next();
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ("message", e->type);
      EXPECT_NE(std::string::npos, e->data.find("\"m" + std::to_string(i)));
      last = e->id;
    }
  }
  // Posted while no stream is open, so these can only come from what the server kept.
  for (int i = 3; i < 8; ++i) post(i);
  // Resumed with the header (which wins over an older after=), and with the
  // query alone: both get m3 to m7, once each, in order.
  for (const bool header : {true, false}) {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target = "/events?after=" + last;
    if (header) {
      headers.push_back({"Last-Event-ID", last});
      // On its own after=1 gives a reset, as the last loop shows, so getting m3 first proves that
      // the header was used.
      target = "/events?after=1";
    }
    EventClient c(port, target, "127.0.0.3", headers);
    ASSERT_TRUE(c.ok());
    for (int i = 3; i < 8; ++i) {
      std::optional<StreamEvent> e = c.Next();
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ("message", e->type);
      EXPECT_NE(std::string::npos, e->data.find("\"m" + std::to_string(i)))
          << e->data;
    }
    EXPECT_FALSE(c.Next(300).has_value());
  }
  // A number this server never gave, or one too old, is a reset.
  for (const std::string after : {"1", "99999999999999999", "x"}) {
    EventClient c(port, "/events?after=" + after, "127.0.0.3");
    std::optional<StreamEvent> e = c.Next();
    ASSERT_TRUE(e.has_value()) << after;
    EXPECT_EQ("reset", e->type);
    EXPECT_EQ("{}", e->data);
  }
}

TEST(EventsTest, AReaderThatDoesNotReadIsEndedAndTheOthersGetEverything) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  const int port = s.port();
  ASSERT_TRUE(put(port, "/username", "{\"username\":\"poster\"}", "127.0.0.2"));
  EventClient slow(port, "/events", "127.0.0.4", {}, 4096);
  ASSERT_TRUE(slow.ok());
  EventClient reader(port, "/events", "127.0.0.5");
  ASSERT_TRUE(reader.ok());
  // Atomic because the reading thread and the test thread both use them while the posts go on.
  std::atomic<int> got{0};
  std::atomic<bool> posting{true};
  std::thread reading([&] {
    for (;;) {
      // The timeout is chosen anew for each call: long while posts may be slow to come, shorter
      // once they are over.
      std::optional<StreamEvent> e = reader.Next(posting ? 30000 : 5000);
      if (!e) return;
      if (e->type == "message") ++got;
    }
  });
  const std::string big(64 * 1024, 'x');
  int posts = 0;
  bool ended = false;
  // The cap of 1000 posts, 62.5 MiB in all, ends the test if the server never drops the slow
  // reader.
  while (!ended && posts < 1000) {
    ASSERT_TRUE(
        put(port, "/messages", "{\"message\":\"" + big + "\"}", "127.0.0.2"));
    ++posts;
    // The reader keeps up, however slow the machine: the next post waits
    // for it. Only the one that does not read falls behind.
    for (int i = 0; i < 2000 && got < posts; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asks for no events, because unread data would make POLLIN true at once; a hangup or an error
    // is reported anyway. The look is immediate, except that at posts 50, 100 and so on it waits
    // up to 100 ms for a close under way.
    pollfd p{slow.fd(), 0, 0};
    ended = ::poll(&p, 1, posts % 50 == 0 ? 100 : 0) > 0 &&
            (p.revents & (POLLHUP | POLLERR)) != 0;
  }
  EXPECT_TRUE(ended) << "after " << posts << " posts of 64 KiB";
  // The reader gets every post.
  for (int i = 0; i < 600 && got < posts; ++i) {
    // Up to 30 seconds for the last posts to arrive before they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  posting = false;
  // Equality also catches a post delivered twice.
  EXPECT_EQ(posts, got.load());
  ::shutdown(reader.fd(), SHUT_RDWR);
  // Shutting the socket down ends the wait in Next(), so the thread returns. It must be joined
  // before the reader and the counters it uses are destroyed.
  reading.join();
  std::printf("[ figures  ] slow reader ended after %d posts of 64 KiB\n",
              posts);
  EXPECT_EQ("", s.process().Stderr());
}

TEST(EventsTest, ThousandsOfOpenStreamsHoldNoThread) {
  // Comes before the server is started, so that the server gets the raised limit too.
  raiseDescriptorLimit();
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  const int port = s.port();
  const pid_t pid = s.process().pid();
  ASSERT_TRUE(put(port, "/username", "{\"username\":\"poster\"}", "127.0.0.2"));
  ASSERT_TRUE(
      put(port, "/username", "{\"username\":\"watcher\"}", "127.0.9.1"));
  const long rss_before = test::ProcStatusValue(pid, "VmRSS");
  // The server's own threads once the requests above have ended (a
  // sanitizer may add one of its own).
  const long base = test::WaitForStatusAtMost(pid, "Threads", 8, 10000);
  std::vector<std::unique_ptr<EventClient>> streams;
  for (int i = 0; i < kManyStreams; ++i) {
    const std::string ip = "127.0." + std::to_string(10 + i / 250) + "." +
                           std::to_string(i % 250 + 1);
    streams.push_back(std::make_unique<EventClient>(port, "/events", ip));
    ASSERT_TRUE(streams.back()->ok()) << i;
  }
  // Waits for the count to fall back, since handling a new connection may take a thread for a
  // moment. The bound is the count from before the streams, so even one thread kept for them
  // fails.
  const long threads = test::WaitForStatusAtMost(pid, "Threads", base, 10000);
  EXPECT_LE(threads, base) << "with " << kManyStreams << " open streams";
  const long rss_after = test::ProcStatusValue(pid, "VmRSS");
  // An open stream keeps its client present without polling.
  HttpReply users = Fetch(port, "GET", "/users", "", {}, "127.0.0.2");
  EXPECT_EQ(200, users.status);
  ASSERT_TRUE(put(port, "/messages", "{\"message\":\"to all\"}", "127.0.0.2"));
  int delivered = 0;
  for (auto& c : streams) {
    // The first event on each stream has to be this message. The streams are read one after
    // another, so the later ones wait in the socket buffers meanwhile.
    std::optional<StreamEvent> e = c->Next();
    if (e && e->type == "message" &&
        e->data.find("to all") != std::string::npos) {
      ++delivered;
    }
  }
  EXPECT_EQ(kManyStreams, delivered);
  std::printf(
      "[ figures  ] %d open streams: %ld threads, RSS %ld -> %ld KiB "
      "(%.1f KiB per stream)\n",
      kManyStreams, threads, rss_before, rss_after,
      static_cast<double>(rss_after - rss_before) / kManyStreams);
  EXPECT_EQ("", s.process().Stderr());
}

TEST(EventsTest, AnOpenStreamKeepsItsClientPresent) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  const int port = s.port();
  ASSERT_TRUE(
      put(port, "/username", "{\"username\":\"streamer\"}", "127.0.6.1"));
  EventClient c(port, "/events", "127.0.6.1");
  ASSERT_TRUE(c.ok());
  // Asked from a different address, so that the request itself says nothing about the streaming
  // client.
  HttpReply users = Fetch(port, "GET", "/users", "", {}, "127.0.6.2");
  EXPECT_NE(std::string::npos, users.body.find("\"streamer\"")) << users.body;
}

}  // namespace
}  // namespace parley
