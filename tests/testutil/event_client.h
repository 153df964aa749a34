// EventClient: the tests' reader of an event stream ("/events") on a socket
// of its own, bound to a chosen loopback address.
#ifndef PARLEY_TESTS_TESTUTIL_EVENT_CLIENT_H_
#define PARLEY_TESTS_TESTUTIL_EVENT_CLIENT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parley::test {

// One event as the stream framed it.
struct StreamEvent {
  std::string id;
  std::string type;
  std::string data;
};

class EventClient {
 public:
  // Connects from `source_ip` to 127.0.0.1:`port`, sends a GET of `target`
  // with `headers` and reads the reply head (up to `ms`). A `receive_buffer`
  // above 0 is set before connecting.
  EventClient(
      int port, std::string_view target, std::string_view source_ip,
      const std::vector<std::pair<std::string, std::string>>& headers = {},
      int receive_buffer = 0, int ms = 10000);
  // Takes the connected socket `fd` (a server's end of which was given to
  // the event feed) and reads the reply head from it (up to `ms`).
  explicit EventClient(int fd, int ms = 10000);
  ~EventClient();
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  // Whether the head was read (`head()` holds it, up to its blank line).
  bool ok() const { return !head_.empty(); }
  const std::string& head() const { return head_; }
  int fd() const { return fd_; }

  // The next event but presence (which comes whenever the people present
  // change), read for up to `ms`; nullopt when none came in time or the
  // stream ended (closed() then tells). The presence events passed over
  // are counted, the last one's data kept.
  std::optional<StreamEvent> Next(int ms = 10000);
  // The next presence event, read for up to `ms`, passing over (and
  // dropping) any other event.
  std::optional<StreamEvent> NextPresence(int ms = 10000);
  int presences() const { return presences_; }
  const std::string& presence() const { return presence_; }
  bool closed() const { return closed_; }
  // Comment lines read so far (": ..." lines).
  int comments() const { return comments_; }
  // Closes the connection now.
  void Close();

 private:
  bool fill(int ms);
  void readHead(int ms);
  std::optional<StreamEvent> next(int ms, bool presence);

  int fd_ = -1;
  std::string head_;
  std::string buffer_;
  bool closed_ = false;
  int comments_ = 0;
  int presences_ = 0;
  std::string presence_;
};

}  // namespace parley::test

#endif  // PARLEY_TESTS_TESTUTIL_EVENT_CLIENT_H_
