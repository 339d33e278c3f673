#include "client/listener.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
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

bool ParseHex(std::string_view text, uint64_t& value) {
  auto [end, err] =
      std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return err == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<uid_t> LoopbackListeners(std::string_view table, uint16_t port) {
  std::vector<uid_t> owners;
  while (!table.empty()) {
    const size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view()
                                          : table.substr(end + 1);
    std::vector<std::string_view> columns = Columns(line);
    if (columns.size() <= kUidColumn || columns[kStateColumn] != kListenState) {
      continue;
    }
    std::string_view local = columns[kLocalColumn];
    const size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    uint64_t local_port = 0, uid = 0;
    if (!ParseHex(local.substr(colon + 1), local_port) || local_port != port) {
      continue;
    }
    bool loopback = false;
    for (std::string_view address : kLoopbackAddresses) {
      loopback = loopback || local.substr(0, colon) == address;
    }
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
  for (const std::string& path : tables) {
    // A kernel without IPv6 has no tcp6 table.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    Result<files::Fd> fd =
        files::OpenRegular(path, O_RDONLY, 0, kListenerTableNotRegular);
    if (!fd.ok()) return Error(kListenerUnknown + fd.message());
    Result<std::string> text = files::ReadAll(*fd, path, kMaxTableBytes);
    if (!text.ok()) return Error(kListenerUnknown + text.message());
    for (uid_t owner : LoopbackListeners(*text, port)) owners.push_back(owner);
  }
  if (owners.empty()) return Error(kListenerUnknown + std::string(kNoListener));
  for (uid_t owner : owners) {
    if (owner != uid) {
      return Error(kListenerNotOwned + std::to_string(port) +
                   kListenerNotOwnedEnd + std::to_string(owner));
    }
  }
  return Status();
}

std::vector<std::string> SocketTables() {
  return std::vector<std::string>(std::begin(kSocketTables),
                                  std::end(kSocketTables));
}

}  // namespace vantorel::client
