// Telling the service manager how the service is doing: a datagram with
// lines such as "READY=1" to the socket named by $NOTIFY_SOCKET, as systemd
// reads it for a unit of Type=notify.
#ifndef PARLEY_UTIL_SERVICE_NOTIFY_H_
#define PARLEY_UTIL_SERVICE_NOTIFY_H_

#include <string>
#include <string_view>

namespace parley {

// Sends `state` as one datagram to the AF_UNIX socket `socket_name`: a path,
// or an abstract name when it starts with '@' (the '@' stands for the
// leading zero byte). Returns false, with the reason in *error when not
// null, when the name is empty, too long, or the send fails.
bool SendServiceNotify(std::string_view socket_name, std::string_view state,
                       std::string* error = nullptr);

// Sends `state` to $NOTIFY_SOCKET. Returns true when it was sent, false
// when the variable is unset or empty (not run by a service manager that
// listens) or the send failed (printed as a warning line).
bool NotifyServiceManager(std::string_view state);

}  // namespace parley

#endif  // PARLEY_UTIL_SERVICE_NOTIFY_H_
