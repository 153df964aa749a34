#include "http/listener.h"

#include <atomic>
#include <poll.h>
#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/error.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "http/connection.h"
#include "http/connection_table.h"
#include "http/host_port.h"
#include "util/mutex.h"
#include "util/output.h"

namespace parley {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The connection threads of every listener of the process.
std::atomic<std::int64_t> g_open_connections{0};

// What one call of ListenAndServe shares with its connections. Destroyed
// when the call returns after a stop, once the last connection thread is
// done with it; kept for the life of the process when the call returns
// with connections still running (accepting failed).
struct ListenerState {
  ListenerState(Handler h, const ListenOptions& options,
                const ListenerStop* stop)
      : handler(std::move(h)),
        table(options.max_connections_per_address,
              options.uncapped_addresses),
        context{options.head_timeout, stop} {}

  // A connection thread starts.
  void Started() EXCLUDES(mu) {
    MutexLock lock(&mu);
    ++running;
    g_open_connections.fetch_add(1, std::memory_order_relaxed);
  }
  // A connection thread is done with the state: its last use of it.
  void Done() EXCLUDES(mu) {
    MutexLock lock(&mu);
    g_open_connections.fetch_sub(1, std::memory_order_relaxed);
    if (--running == 0) none_running.NotifyAll();
  }
  void WaitUntilNoneRuns() EXCLUDES(mu) {
    MutexLock lock(&mu);
    while (running > 0) none_running.Wait(&mu);
  }

  asio::io_context io;  // every connection's socket is an object of it
  const Handler handler;
  ConnectionTable table;
  const ConnectionContext context;
  // A leaf, as the table's own: guards the count of connection threads.
  Mutex mu;
  std::size_t running GUARDED_BY(mu) = 0;
  CondVar none_running;
};

struct ConnectionStart {
  tcp::socket socket;
  ListenerState* state;
  ConnectionTable::Entry* entry;
};

void* connectionThread(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  ListenerState& state = *start->state;
  ServeConnection(start->socket, state.handler, state.context);
  // Out of the table before the descriptor is closed, so that a cut never
  // meets a descriptor that is another's by now.
  state.table.Leave(start->entry);
  beast::error_code ec;
  start->socket.close(ec);
  start.reset();  // the socket object goes before the state can
  state.Done();
  return nullptr;
}

// Starts a detached thread with a small stack for one connection. Returns
// false, leaving the socket with `start`, when no thread can be made.
bool startConnectionThread(std::unique_ptr<ConnectionStart>& start) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kConnectionStackSize);
  // Nothing joins these threads; being detached, they give back their stacks when they end.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, connectionThread, start.get());
  pthread_attr_destroy(&attr);
  // After a success the new thread may already have freed the record, so `start` may only be
  // released from here on, not read.
  if (rc != 0) return false;
  start.release();  // the thread owns it now
  return true;
}

// System errors get their text from SystemErrorText; errors of other categories, such as the
// resolver's, use their own message.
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
    // The colon count picks the message: "localhost" has none and lacks a port, "::1" has two and
    // is ambiguous without brackets.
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
  // from_chars stops at the first byte that is no digit, so "80x" parses as 80 and is caught only
  // by the check of `end`. Port 0 passes, and bind then picks a free port.
  if (port_text.empty() || ec != std::errc() ||
      end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    *error = "listen tcp: address " + address + ": invalid port";
    return std::nullopt;
  }
  // The IPv6 wildcard stands for both families: ListenAndServe turns v6_only off for it, or falls
  // back to the IPv4 wildcard.
  if (host.empty()) {
    return tcp::endpoint(asio::ip::address_v6::any(),
                         static_cast<unsigned short>(port));
  }
  beast::error_code aec;
  // A literal address needs no lookup; the resolver is asked only when this parse fails.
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

// Admits an accepted connection and starts its thread, or closes it: past
// the cap of its address, or when no thread or memory can be had.
void startConnection(ListenerState& state, tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already: dropping the socket closes it
  try {
    auto start = std::make_unique<ConnectionStart>(
        ConnectionStart{std::move(socket), &state, nullptr});
    start->entry = state.table.Admit(PeerHost(peer.address()),
                                     start->socket.native_handle());
    if (start->entry == nullptr) return;  // over the cap: closed, no reply
    start->socket.set_option(tcp::no_delay(true), ec);
    state.Started();
    if (!startConnectionThread(start)) {
      state.table.Leave(start->entry);
      start->socket.close(ec);  // no thread for it: drop the connection
      state.Done();
    }
  } catch (const std::bad_alloc&) {
    // No memory for the connection: it is dropped with its socket (Admit
    // adds nothing when it throws).
  }
}

// Waits for the connections to end after a stop: the grace for those
// busy, then their sockets are cut and their threads awaited.
void drain(ListenerState& state, std::chrono::milliseconds grace) {
  if (!state.table.WaitUntilEmpty(std::chrono::steady_clock::now() + grace)) {
    state.table.CutAll();
  }
  state.WaitUntilNoneRuns();
}

}  // namespace

std::int64_t OpenConnections() {
  return g_open_connections.load(std::memory_order_relaxed);
}

std::string ListenAndServe(std::string_view address_view, Handler handler,
                           const ListenOptions& options,
                           const ListenerStop* stop) {
  const std::string address(address_view);
  auto state = std::make_unique<ListenerState>(std::move(handler), options, stop);
  asio::io_context& io = state->io;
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
  // Accepting waits in poll, for a connection or the stop.
  acceptor.non_blocking(true, ec);
  if (ec) return where + "socket: " + errorText(ec);
  if (options.listening) options.listening();

  const int stop_fd = stop != nullptr ? stop->fd() : -1;
  while (stop == nullptr || !stop->stopped()) {
    pollfd p[2] = {{acceptor.native_handle(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // Without a stop descriptor the switch is looked at now and then.
    ::poll(p, 2, stop != nullptr && stop_fd < 0 ? 500 : -1);
    if (stop != nullptr && stop->stopped()) break;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      continue;
    }
    if (ec) {
      // Running out of descriptors or memory is passing: keep accepting.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
          ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // The connections still running keep the state.
      state.release();
      return "accept tcp " + address + ": " + errorText(ec);
    }
    startConnection(*state, std::move(socket));
  }
  acceptor.close(ec);
  drain(*state, options.stop_grace);
  return "";
}

}  // namespace parley
