/*
 * Sends a state string as a single datagram to a Unix socket, opening and closing a descriptor for
 * each call. NotifyServiceManager takes the socket's name from the environment and turns a failed
 * send into a warning line, while SendServiceNotify only reports the reason to its caller.
 */
#include "util/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "util/output.h"

namespace parley {

bool SendServiceNotify(std::string_view socket_name, std::string_view state,
                       std::string* error) {
  auto fail = [error](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (socket_name.empty() || (socket_name[0] != '/' && socket_name[0] != '@')) {
    return fail("not a socket path or abstract name");
  }
  // An equal length is refused too, which leaves room for the zero that ends a path.
  if (socket_name.size() >= sizeof addr.sun_path) {
    return fail("socket name too long");
  }
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  // The address length differs by kind: "/run/n" counts 7 bytes with its ending zero, "@abc"
  // counts 4, because a further zero would become part of an abstract name.
  if (socket_name[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name is as long as it is written; a path ends at its zero.
  const socklen_t length = static_cast<socklen_t>(
      offsetof(sockaddr_un, sun_path) + socket_name.size() +
      (socket_name[0] == '@' ? 0 : 1));

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + SystemErrorText(errno));
  ssize_t sent;
  do {
    sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&addr), length);
  } while (sent < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int send_errno = errno;
  close(fd);
  if (sent < 0) return fail("sendto: " + SystemErrorText(send_errno));
  if (static_cast<std::size_t>(sent) != state.size()) {
    return fail("sendto: short datagram");
  }
  return true;
}

bool NotifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return false;
  std::string error;
  if (SendServiceNotify(name, state, &error)) return true;
  PrintLine(Level::kWarning,
            "Service manager not told " + std::string(state) + ": " + error);
  return false;
}

}  // namespace parley
