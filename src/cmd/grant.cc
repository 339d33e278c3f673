#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string>

#include "client/client.h"
#include "cmd/catalogue.h"
#include "cmd/commands.h"
#include "cmd/input.h"
#include "common/files.h"
#include "common/json.h"
#include "hub/store/store.h"

namespace vantorel::cmd {
namespace {

constexpr size_t kMaxPlanBytes = 131072;
constexpr char kPlanTooLarge[] = "grant plan too large";
constexpr char kPlanError[] = "grant plan: ";
constexpr char kFileRequired[] =
    "grant plan needs \"file\": the new file to write the consumer token to";
constexpr char kFileExists[] = " already exists; name a new file";
constexpr char kNoToken[] = "invalid hub response: no consumer token";

// What the operator asks for: the body of the hub method "grant" and where
// the token goes.
struct GrantPlan {
  std::string project;
  std::string environment;
  std::string consumer;
  std::string approval;
  std::string file;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
    v("consumer", self.consumer);
    v("approval", self.approval);
    v("file", self.file);
  }
};

// The body of the hub method "grant".
struct GrantBody {
  std::string project;
  std::string environment;
  std::string consumer;
  std::string approval;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
    v("consumer", self.consumer);
    v("approval", self.approval);
  }
};

struct GrantReply {
  struct Data {
    std::string id;
    std::string token;
    template <class Self, class V>
    static void Fields(Self& self, V& v) {
      v("id", self.id);
      v("token", self.token);
    }
  };
  Data data;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("data", self.data);
  }
};

}  // namespace

// The token goes from the hub's reply into a new private file and nowhere
// else: not on the terminal, not on a command line, not in shell history.
Status GrantToFile(const Flags& flags, Cancel& cancel) {
  ASSIGN_OR_RETURN(client::Client hub,
                   client::New(flags.endpoint, flags.token_file));
  ASSIGN_OR_RETURN(std::string text,
                   ReadInput(cancel, flags.input, kMaxPlanBytes + 1));
  if (text.size() > kMaxPlanBytes) return Error(kPlanTooLarge);
  GrantPlan plan;
  Status decoded = json::Decode(text, plan);
  if (!decoded.ok()) return Error(kPlanError + decoded.message());
  if (plan.file.empty()) return Error(kFileRequired);
  // Relative to the operator's working directory, and shown absolute, as an
  // agent's configuration needs it.
  ASSIGN_OR_RETURN(std::string path, files::Absolute(plan.file));

  // Refuse a file that could not be written, or an existing one, before a
  // grant is issued that could not be delivered; the exclusive creation
  // below settles any race.
  const std::string folder =
      path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  Result<struct stat> folder_stat = files::Stat(folder);
  if (!folder_stat.ok()) {
    return Error(kTokenFolderUnusable + folder_stat.message());
  }
  if (!S_ISDIR(folder_stat->st_mode)) {
    return Error(kTokenFolderUnusable +
                 files::PosixError("stat", folder, ENOTDIR).message());
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Error(kTokenFolderUnusable +
                 files::PosixError("access", folder, errno).message());
  }
  struct stat existing;
  if (lstat(path.c_str(), &existing) == 0) return Error(path + kFileExists);
  if (errno != ENOENT) return files::PosixError("lstat", path, errno);

  GrantBody body{plan.project, plan.environment, plan.consumer, plan.approval};
  ASSIGN_OR_RETURN(std::string reply,
                   hub.Call(cancel, "grant", json::Encode(body)));
  GrantReply granted;
  if (!json::Unmarshal(reply, granted, json::Mode::kLenient).ok() ||
      granted.data.token.size() != client::kTokenBytes) {
    return Error(kNoToken);
  }
  Status written = hub::store::WritePrivate(path, granted.data.token + "\n");
  if (!written.ok()) {
    return Error(written.message() + "; the grant " + granted.data.id +
                 " was issued but its token is lost: revoke it (kind " +
                 "\"token\") and try again");
  }
  std::cout << "Consumer token for " << json::Quote(plan.consumer) << " in "
            << plan.project << "/" << plan.environment << " written to " << path
            << "\nGrant id (to revoke it, kind \"token\"): " << granted.data.id
            << "\n"
            << std::flush;
  return Status();
}

}  // namespace vantorel::cmd
