/*
 * Reads a server's event stream for the tests from one socket. fill() appends whatever a poll and
 * a read deliver to buffer_; readHead() cuts the reply head off its front, and next() then cuts
 * off and parses one block at a time, so the head has to be read before an event is asked for.
 * Both loops fix their end time at the start and give each fill() only the time left.
 */
#include "testutil/event_client.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "testutil/server_process.h"

namespace parley::test {

EventClient::EventClient(
    int port, std::string_view target, std::string_view source_ip,
    const std::vector<std::pair<std::string, std::string>>& headers,
    int receive_buffer, int ms) {
  fd_ = ConnectSocket(port, source_ip, receive_buffer);
  // A failed connection leaves head_ empty, so ok() is false, and fill() refuses to poll the
  // negative descriptor.
  if (fd_ < 0) return;
  std::string request = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Accept: text/event-stream\r\n"
                        "Accept-Encoding: gzip\r\n";
  for (const auto& [name, value] : headers) {
    request += name + ": " + value + "\r\n";
  }
  request += "\r\n";
  if (!SendAll(fd_, request)) return;
  readHead(ms);
}

EventClient::EventClient(int fd, int ms) : fd_(fd) { readHead(ms); }

void EventClient::readHead(int ms) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const std::size_t blank = buffer_.find("\r\n\r\n");
    if (blank != std::string::npos) {
      // The four bytes of the blank line stay with the head. What arrived behind them in the same
      // read stays in buffer_ as the start of the event stream.
      head_ = buffer_.substr(0, blank + 4);
      buffer_.erase(0, blank + 4);
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return;
  }
}

EventClient::~EventClient() { Close(); }

void EventClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Events already in buffer_ can still be taken after this, because next() looks at closed_ only
  // once no whole block is left.
  closed_ = true;
}

bool EventClient::fill(int ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  // End of stream and a read error are treated alike; a poll that times out leaves closed_ false.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<StreamEvent> EventClient::Next(int ms) { return next(ms, false); }

std::optional<StreamEvent> EventClient::NextPresence(int ms) {
  return next(ms, true);
}

std::optional<StreamEvent> EventClient::next(int ms, bool presence) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::size_t blank;
    while ((blank = buffer_.find("\n\n")) != std::string::npos) {
      // The block keeps the first of the two newlines, so each of its lines ends in one and the
      // search for eol below finds it. For "id: 7\ndata: x\n\n" blank is 13: 14 bytes are kept and
      // 15 erased.
      const std::string block = buffer_.substr(0, blank + 1);
      buffer_.erase(0, blank + 2);
      StreamEvent event;
      bool any = false;
      std::size_t start = 0;
      while (start < block.size()) {
        const std::size_t eol = block.find('\n', start);
        const std::string line = block.substr(start, eol - start);
        start = eol + 1;
        if (!line.empty() && line[0] == ':') {
          ++comments_;
        } else if (line.rfind("id: ", 0) == 0) {
          event.id = line.substr(4);
          any = true;
        } else if (line.rfind("event: ", 0) == 0) {
          event.type = line.substr(7);
          any = true;
        } else if (line.rfind("data: ", 0) == 0) {
          event.data = line.substr(6);
          any = true;
        }
      }
      // A block of comments alone raises comments_ but is no event.
      if (!any) continue;
      if (event.type == "presence") {
        ++presences_;
        presence_ = event.data;
        if (presence) return event;
      } else if (!presence) {
        return event;
      }
    }
    if (closed_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) {
      return std::nullopt;
    }
  }
}

}  // namespace parley::test
