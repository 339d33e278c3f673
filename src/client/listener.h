#ifndef VANTOREL_CLIENT_LISTENER_H_
#define VANTOREL_CLIENT_LISTENER_H_

// Who listens on a loopback port. On a shared machine any local process may
// listen on the hub's port before the hub does and would then receive the
// credential of every call; the client sends one only to a listener of its
// own user.

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace vantorel::client {

// The owners (uids) of the listening sockets in `table`, the text of
// /proc/net/tcp or /proc/net/tcp6, that a connection to 127.0.0.1:`port` may
// reach: those bound to that port on 127.0.0.1 or on any address (0.0.0.0,
// ::, ::ffff:127.0.0.1). Lines that do not parse are passed over.
std::vector<uid_t> LoopbackListeners(std::string_view table, uint16_t port);

// The owners of the TCP sockets listening where a connection to
// 127.0.0.1:`port` may arrive, asked of the kernel's socket diagnostics
// (netlink): the same sockets as LoopbackListeners finds in the tables, but
// the kernel walks only its listening sockets, where reading the tables walks
// every socket slot of the machine (some milliseconds, paid by every call).
// Errors: the system's, when the kernel does not answer such questions.
Result<std::vector<uid_t>> KernelListeners(uint16_t port);

// Succeeds when every socket listening on 127.0.0.1:`port` belongs to `uid`
// and there is at least one. The owners come from `tables` (socket tables in
// the form of /proc/net/tcp; one that does not exist is passed over) or,
// when `tables` is empty, from KernelListeners, and from the kernel's own
// tables when its socket diagnostics cannot be asked. kListenerNotOwned when
// another user's socket listens there, kListenerUnknown when none is found or
// a table cannot be read (with the OS error).
Status CheckListenerOwner(uint16_t port, uid_t uid,
                          const std::vector<std::string>& tables);

// The kernel's IPv4 and IPv6 socket tables.
std::vector<std::string> SocketTables();

}  // namespace vantorel::client

#endif  // VANTOREL_CLIENT_LISTENER_H_
