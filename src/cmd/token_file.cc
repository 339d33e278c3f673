/*
 * Issues a consumer grant through the hub and writes its token to a new private file; it also
 * builds the default approval note used by commands. IssueTokenFile checks the target folder and
 * file before asking the hub for anything. It then requires a token of client::kTokenBytes in the
 * reply, writes it with WritePrivate, and prints the grant id that revoking needs.
 */
#include "cmd/token_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cmd/catalogue.h"
#include "common/files.h"
#include "common/json.h"
#include "hub/store/store.h"
#include "protocol/records.h"

namespace vantorel::cmd {
namespace {

constexpr char kFileExists[] = " already exists; name a new file";
constexpr char kNoToken[] = "invalid hub response: no consumer token";

}  // namespace

Status IssueTokenFile(const client::Client& hub, Cancel& cancel,
                      const protocol::Grant& grant, const std::string& path,
                      std::ostream& out) {
  // Refuse a file that could not be written, or an existing one, before a
  // grant is issued that could not be delivered; the exclusive creation
  // below settles any race.
  const std::string folder =
      path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  // The folder is the path up to its last '/', kept to at least one character: "/tok" gives "/"
  // and "/a/b" gives "/a".
  Result<struct stat> folder_stat = files::Stat(folder);
  if (!folder_stat.ok()) {
    return Error(kTokenFolderUnusable + folder_stat.message());
  }
  if (!S_ISDIR(folder_stat->st_mode)) {
    return Error(kTokenFolderUnusable +
                 files::PosixError("stat", folder, ENOTDIR).message());
  }
  // The folder must allow both writing and searching, since creating the token file needs both.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Error(kTokenFolderUnusable +
                 files::PosixError("access", folder, errno).message());
  }
  struct stat existing;
  // lstat does not follow links, so even a dangling symlink at `path` counts as an existing file.
  if (lstat(path.c_str(), &existing) == 0) return Error(path + kFileExists);
  if (errno != ENOENT) return files::PosixError("lstat", path, errno);

  ASSIGN_OR_RETURN(std::string reply,
                   hub.Call(cancel, "grant", json::Encode(grant)));
  protocol::Envelope<protocol::GrantReply> granted;
  // The reply is decoded leniently, and a token of any other length is treated the same as no
  // token at all.
  if (!json::Unmarshal(reply, granted, json::Mode::kLenient).ok() ||
      granted.data.token.size() != client::kTokenBytes) {
    return Error(kNoToken);
  }
  Status written = hub::store::WritePrivate(path, granted.data.token + "\n");
  if (!written.ok()) {
    // The grant already exists on the hub at this point, so the error carries its id for revoking
    // it.
    return Error(written.message() + "; the grant " + granted.data.id +
                 " was issued but its token is lost: revoke it (kind " +
                 "\"token\") and try again");
  }
  out << "Consumer token for " << json::Quote(grant.consumer) << " in "
      << grant.project << "/" << grant.environment << " written to " << path
      << "\nGrant id (to revoke it, kind \"token\"): " << granted.data.id
      << "\n"
      << std::flush;
  return Status();
}

// e.g. command "import" and path "/p" give kApprovalPrefix followed by "import /p".
std::string DefaultApproval(std::string_view command, std::string_view path) {
  std::string note = kApprovalPrefix;
  note += command;
  note += " ";
  note += path;
  return note;
}

}  // namespace vantorel::cmd
