#include "client/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "client/catalogue.h"
#include "common/files.h"

namespace vantorel::client {
namespace {

// The state column of a listening socket.
constexpr std::string_view kListenState = "0A";
// Local addresses, as the tables print them, that accept connections to
// 127.0.0.1: 127.0.0.1 and 0.0.0.0; ::ffff:127.0.0.1 and ::.
constexpr std::string_view kLoopbackAddresses[] = {
    "0100007F", "00000000", "0000000000000000FFFF00000100007F",
    "00000000000000000000000000000000"};
// Columns of a row: "sl", local address, remote address, state, queues,
// timer, retransmits, uid.
constexpr size_t kLocalColumn = 1;
constexpr size_t kStateColumn = 3;
constexpr size_t kUidColumn = 7;

// Splits on runs of spaces and tabs, so leading indentation and repeated separators never produce
// empty columns; "  0: 0100007F:1F90" gives "0:" and "0100007F:1F90".
std::vector<std::string_view> Columns(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Succeeds only when the whole text is hex digits: "1F90" gives 8080, while "1F90x" or an empty
// string fails.
bool ParseHex(std::string_view text, uint64_t& value) {
  auto [end, err] =
      std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return err == std::errc() && end == text.data() + text.size();
}

// Whether a socket bound to `address` (of `family`, in network order, as the
// diagnostics give it) receives connections to 127.0.0.1: 127.0.0.1 or
// 0.0.0.0; ::ffff:127.0.0.1 or ::.
bool ReachesLoopback(uint8_t family, const uint32_t address[4]) {
  // The diagnostics give addresses in network byte order, so the constants go through htonl before
  // comparing; for IPv6 the first two words must be zero, then all zero (::) or 0xffff followed by
  // the IPv4 loopback word.
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (family == AF_INET) return address[0] == loopback || address[0] == 0;
  if (family != AF_INET6 || address[0] != 0 || address[1] != 0) return false;
  return (address[2] == 0 && address[3] == 0) ||
         (address[2] == htonl(0xffff) && address[3] == loopback);
}

// The owners of the TCP sockets of `family` listening on `port`, as one dump
// of the kernel's socket diagnostics, appended to `owners`. Returns 0 or the
// system's error number.
int DiagnosticsOf(int fd, uint8_t family, uint16_t port,
                  std::vector<uid_t>& owners) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask;
  std::memset(&ask, 0, sizeof ask);
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // The family doubles as the sequence number, so replies that do not belong to this family's dump
  // on the shared socket are skipped below.
  ask.header.nlmsg_seq = family;
  ask.request.sdiag_family = family;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // The kernel filters only by state and source port; loopback reachability is decided per reply
  // below.
  ask.request.idiag_states = 1u << TCP_LISTEN;
  ask.request.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
    return errno;
  }
  // Aligned for nlmsghdr because the messages are walked in place through pointer casts.
  alignas(nlmsghdr) std::array<char, 32 * 1024> buf;
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_size = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0,
                   reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Only the kernel's answer counts.
    if (from_size != sizeof from || from.nl_pid != 0) continue;
    // NLMSG_OK and NLMSG_NEXT need an int byte count, which NLMSG_NEXT reduces by each message's
    // aligned length.
    int left = static_cast<int>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buf.data());
         NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_seq != family) continue;
      // The end of the dump is success, with the owners of this family already appended.
      if (msg->nlmsg_type == NLMSG_DONE) return 0;
      if (msg->nlmsg_type == NLMSG_ERROR) {
        // The kernel reports a negated errno; a truncated error message, or a zero or positive
        // value, becomes EPROTO so it is never read as success.
        if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(msg))->error;
        return error > 0 ? error : EPROTO;
      }
      if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          msg->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      inet_diag_msg socket;
      std::memcpy(&socket, NLMSG_DATA(msg), sizeof socket);
      // State and port are checked again, and a socket bound to another local address on the same
      // port is passed over.
      if (socket.idiag_state == TCP_LISTEN &&
          ntohs(socket.id.idiag_sport) == port &&
          ReachesLoopback(socket.idiag_family, socket.id.idiag_src)) {
        owners.push_back(static_cast<uid_t>(socket.idiag_uid));
      }
    }
  }
}

}  // namespace

Result<std::vector<uid_t>> KernelListeners(uint16_t port) {
  files::Fd fd(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return files::PosixError("open", kDiagnostics, errno);
  // The kernel answers at once; the limit only keeps a call from hanging on
  // an answer that never comes.
  const timeval limit{kDiagnosticsSeconds, 0};
  // With the receive limit, a silent kernel makes recvfrom fail with EAGAIN after
  // kDiagnosticsSeconds; that error reaches CheckListenerOwner, which then reads the tables.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) !=
      0) {
    return files::PosixError("open", kDiagnostics, errno);
  }
  std::vector<uid_t> owners;
  // An IPv4 failure fails the whole query; only the IPv6 dump may be missing.
  if (int error = DiagnosticsOf(fd.get(), AF_INET, port, owners)) {
    return files::PosixError("read", kDiagnostics, error);
  }
  // A kernel without IPv6 has no such sockets to tell of.
  int error = DiagnosticsOf(fd.get(), AF_INET6, port, owners);
  if (error != 0 && error != EAFNOSUPPORT && error != ENOENT) {
    return files::PosixError("read", kDiagnostics, error);
  }
  return owners;
}

std::vector<uid_t> LoopbackListeners(std::string_view table, uint16_t port) {
  std::vector<uid_t> owners;
  while (!table.empty()) {
    const size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view()
                                          : table.substr(end + 1);
    std::vector<std::string_view> columns = Columns(line);
    // The header row fails here because its fourth column is "st", and short or blank lines are
    // dropped before any column is indexed.
    if (columns.size() <= kUidColumn || columns[kStateColumn] != kListenState) {
      continue;
    }
    std::string_view local = columns[kLocalColumn];
    const size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    uint64_t local_port = 0, uid = 0;
    // The port after the colon is hex: "0100007F:1F90" is port 8080.
    if (!ParseHex(local.substr(colon + 1), local_port) || local_port != port) {
      continue;
    }
    bool loopback = false;
    // Addresses are compared as exact text, in the upper case the tables print.
    for (std::string_view address : kLoopbackAddresses) {
      loopback = loopback || local.substr(0, colon) == address;
    }
    // The uid column is decimal and must parse whole.
    auto [uid_end, err] = std::from_chars(
        columns[kUidColumn].data(),
        columns[kUidColumn].data() + columns[kUidColumn].size(), uid);
    if (!loopback || err != std::errc() ||
        uid_end != columns[kUidColumn].data() + columns[kUidColumn].size()) {
      continue;
    }
    owners.push_back(static_cast<uid_t>(uid));
  }
  return owners;
}

Status CheckListenerOwner(uint16_t port, uid_t uid,
                          const std::vector<std::string>& tables) {
  std::vector<uid_t> owners;
  // Copied so the fallback can replace an empty list with the kernel's own tables.
  std::vector<std::string> read = tables;
  if (read.empty()) {
    Result<std::vector<uid_t>> asked = KernelListeners(port);
    if (asked.ok()) {
      owners = std::move(*asked);
    } else {
      // Only a failed query falls back; a successful query that finds no listener reaches the
      // kNoListener error.
      read = SocketTables();
    }
  }
  for (const std::string& path : read) {
    // A kernel without IPv6 has no tcp6 table.
    struct stat st;
    // Any lstat failure other than a missing path is left for OpenRegular to report.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    Result<files::Fd> fd =
        files::OpenRegular(path, O_RDONLY, 0, kListenerTableNotRegular);
    if (!fd.ok()) return Error(kListenerUnknown + fd.message());
    Result<std::string> text = files::ReadAll(*fd, path, kMaxTableBytes);
    if (!text.ok()) return Error(kListenerUnknown + text.message());
    for (uid_t owner : LoopbackListeners(*text, port)) owners.push_back(owner);
  }
  // Finding no listener is reported as unknown, not as owned by someone else.
  if (owners.empty()) return Error(kListenerUnknown + std::string(kNoListener));
  // The first foreign owner is named: port 8080 held by uid 1001 fails a caller of uid 1000, even
  // if that caller also listens there.
  for (uid_t owner : owners) {
    if (owner != uid) {
      return Error(kListenerNotOwned + std::to_string(port) +
                   kListenerNotOwnedEnd + std::to_string(owner));
    }
  }
  return Status();
}

// The paths in kSocketTables, in their declared order.
std::vector<std::string> SocketTables() {
  return std::vector<std::string>(std::begin(kSocketTables),
                                  std::end(kSocketTables));
}

}  // namespace vantorel::client
