#include "http/listener.h"

#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/error.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "http/connection.h"
#include "http/host_port.h"
#include "util/output.h"

namespace parley {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

struct ConnectionStart {
  tcp::socket socket;
  const Handler* handler;
};

void* connectionThread(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  ServeConnection(std::move(start->socket), *start->handler);
  return nullptr;
}

// Starts a detached thread with a small stack for one connection. Returns
// false, leaving the socket with `start`, when no thread can be made.
bool startConnectionThread(std::unique_ptr<ConnectionStart>& start) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kConnectionStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, connectionThread, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  start.release();  // the thread owns it now
  return true;
}

std::string errorText(const beast::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) {
    return SystemErrorText(ec.value());
  }
  return ec.message();
}

// The endpoint to listen on for a host and port text, or an error text.
std::optional<tcp::endpoint> resolveListenAddress(asio::io_context& io,
                                                  const std::string& address,
                                                  std::string* error) {
  std::string host, port_text;
  if (!SplitHostPort(address, &host, &port_text)) {
    std::size_t colons = 0;
    for (char c : address) colons += c == ':';
    *error = "listen tcp: address " + address +
             (colons > 1 ? ": too many colons in address"
                         : ": missing port in address");
    return std::nullopt;
  }
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(),
                                   port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() ||
      end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    *error = "listen tcp: address " + address + ": invalid port";
    return std::nullopt;
  }
  if (host.empty()) {
    return tcp::endpoint(asio::ip::address_v6::any(),
                         static_cast<unsigned short>(port));
  }
  beast::error_code aec;
  asio::ip::address addr = asio::ip::make_address(host, aec);
  if (!aec) return tcp::endpoint(addr, static_cast<unsigned short>(port));
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port_text, aec);
  if (aec || results.empty()) {
    *error = "listen tcp: lookup " + host + ": " +
             (aec ? errorText(aec) : std::string("no such host"));
    return std::nullopt;
  }
  // Prefer an IPv4 address, as most hosts' names resolve to one first.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace

std::string ListenAndServe(std::string_view address_view, Handler handler,
                           const std::function<void()>& listening) {
  const std::string address(address_view);
  asio::io_context io;
  std::string error;
  std::optional<tcp::endpoint> endpoint =
      resolveListenAddress(io, address, &error);
  if (!endpoint) return error;

  tcp::acceptor acceptor(io);
  beast::error_code ec;
  const std::string where = "listen tcp " + address + ": ";
  acceptor.open(endpoint->protocol(), ec);
  if (ec && endpoint->address().is_v6() &&
      endpoint->address().to_v6().is_unspecified()) {
    // No IPv6 on this machine: all IPv4 addresses will do.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint->port());
    acceptor.open(endpoint->protocol(), ec);
  }
  if (ec) return where + "socket: " + errorText(ec);
  if (endpoint->address().is_v6() &&
      endpoint->address().to_v6().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return where + "bind: " + errorText(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return where + "listen: " + errorText(ec);
  if (listening) listening();

  const Handler* shared = new Handler(std::move(handler));  // lives forever
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      // Running out of descriptors or memory is passing: keep accepting.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
          ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return "accept tcp " + address + ": " + errorText(ec);
    }
    socket.set_option(tcp::no_delay(true), ec);
    try {
      auto start = std::make_unique<ConnectionStart>(
          ConnectionStart{std::move(socket), shared});
      if (!startConnectionThread(start)) {
        start->socket.close(ec);  // no thread for it: drop the connection
      }
    } catch (const std::bad_alloc&) {
      // No memory for the connection: it is dropped with `socket`.
    }
  }
}

}  // namespace parley
