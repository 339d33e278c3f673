#include <iostream>
#include <string>

#include "client/client.h"
#include "cmd/catalogue.h"
#include "cmd/commands.h"
#include "cmd/input.h"
#include "cmd/operator.h"
#include "cmd/token_file.h"
#include "common/files.h"
#include "common/json.h"
#include "protocol/records.h"

namespace vantorel::cmd {
namespace {

constexpr char kFileRequired[] =
    "grant plan needs \"file\": the new file to write the consumer token to";

// What the operator asks for: the body of the hub method "grant" and where
// the token goes.
struct GrantPlan {
  protocol::Grant grant;
  std::string file;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v.Embed(self.grant);
    v("file", self.file);
  }
};

}  // namespace

// The token goes from the hub's reply into a new private file and nowhere
// else: not on the terminal, not on a command line, not in shell history.
Status GrantToFile(const Flags& flags, Cancel& cancel) {
  ASSIGN_OR_RETURN(client::Client hub,
                   client::New(flags.endpoint, flags.token_file));
  GrantPlan plan;
  RETURN_IF_ERROR(ReadPlan(cancel, flags.input, "grant", plan));
  if (plan.file.empty()) return Error(kFileRequired);
  // Relative to the operator's working directory, and shown absolute, as an
  // agent's configuration needs it.
  ASSIGN_OR_RETURN(std::string path, files::Absolute(plan.file));
  return IssueTokenFile(hub, cancel, plan.grant, path, std::cout);
}

Status GrantCommand(const Invocation& invocation, Cancel& cancel) {
  // Without a file or an option of its own, the plan comes as JSON.
  if (invocation.args.empty() && invocation.options.empty()) {
    return GrantToFile(invocation.flags, cancel);
  }
  if (invocation.args.size() != 1) return Error(kGrantOneFile);
  ASSIGN_OR_RETURN(std::string path, files::Absolute(invocation.args[0]));
  protocol::Grant body{
      invocation.Option("project"), invocation.Option("environment"),
      invocation.Option("consumer"),
      invocation.Option("approval", DefaultApproval("grant", path))};
  if (body.project.empty() || body.environment.empty() ||
      body.consumer.empty()) {
    return Error(kGrantScopeRequired);
  }
  ASSIGN_OR_RETURN(
      client::Client hub,
      client::New(invocation.flags.endpoint, invocation.flags.token_file));
  return IssueTokenFile(hub, cancel, body, path, std::cout);
}

}  // namespace vantorel::cmd
