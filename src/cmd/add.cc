// `vantorel add FOLDER`: from an agent's transcript folder to an agent that
// can recall it, in one run. The project's root is the working directory
// the transcripts were written in; the project and environment are
// registered when new, the folder is imported, a consumer token goes into a
// new private file, and the agent's MCP configuration is printed with
// absolute paths. Running it again imports what is new and keeps the token.

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/transcripts.h"
#include "cmd/catalogue.h"
#include "cmd/operator.h"
#include "cmd/token_file.h"
#include "common/files.h"
#include "common/json.h"
#include "protocol/records.h"

namespace vantorel::cmd {
namespace {

// One entry of an agent's "mcpServers" configuration.
struct McpServerEntry {
  std::string command;
  std::vector<std::string> args;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("command", self.command);
    v("args", self.args);
  }
};

struct McpConfiguration {
  std::map<std::string, McpServerEntry> servers;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("mcpServers", self.servers);
  }
};

// The working directory all transcripts of `folder` were written in. A folder
// whose files name none, or more than one, is refused with the directories
// and the files that name each.
Result<std::string> ProjectRoot(const std::string& folder,
                                const std::vector<std::string>& transcripts) {
  std::map<std::string, std::vector<std::string>> files_by_directory;
  const size_t prefix =
      folder.ends_with('/') ? folder.size() : folder.size() + 1;
  for (const std::string& path : transcripts) {
    ASSIGN_OR_RETURN(std::vector<std::string> directories,
                     client::TranscriptDirectories(path));
    std::string name = path.size() > prefix ? path.substr(prefix) : path;
    for (const std::string& directory : directories) {
      files_by_directory[directory].push_back(name);
    }
  }
  if (files_by_directory.empty()) return Error(kAddNoDirectory + folder);
  if (files_by_directory.size() == 1) return files_by_directory.begin()->first;

  std::string message = kAddDirectoriesDisagree;
  for (const auto& [directory, names] : files_by_directory) {
    message += "\n  " + json::Quote(directory) + ": ";
    for (size_t i = 0; i < names.size() && i < kAddFilesShown; ++i) {
      message += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > kAddFilesShown) {
      message +=
          " and " + std::to_string(names.size() - kAddFilesShown) + " more";
    }
  }
  return Error(message);
}

// `text` as one word for a POSIX shell.
std::string ShellWord(std::string_view text) {
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/"
      "._-+:@%,=";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string::npos) {
    return std::string(text);
  }
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A name made fit for a file name: every byte other than a letter, digit,
// ".", "_" or "-" becomes "-".
std::string FileNamePart(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!plain) c = '-';
  }
  return out;
}

Result<std::string> TokenPath(const Invocation& invocation,
                              const protocol::Grant& grant) {
  if (invocation.Given("token-out")) {
    return files::Absolute(invocation.Option("token-out"));
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return Error(kAddNoHome);
  std::string directory = files::Clean(std::string(home) + kAddTokenDirectory);
  RETURN_IF_ERROR(files::MkdirAll(directory, 0700));
  return directory + "/" + FileNamePart(grant.project) + "-" +
         FileNamePart(grant.environment) + "-" + FileNamePart(grant.consumer) +
         ".token";
}

// Keeps an existing token file when the hub still accepts its token.
Status KeepTokenFile(const Flags& flags, const std::string& path,
                     Cancel& cancel) {
  Result<client::Client> agent = client::New(flags.endpoint, path);
  if (!agent.ok()) return Error(path + ": " + agent.message() + kAddTokenKept);
  Result<std::string> listed = agent->Call(cancel, "sessions_list", "{}");
  if (!listed.ok() && (listed.message() == "UNAUTHORIZED" ||
                       listed.message() == "UNAVAILABLE")) {
    return Error(path + ": the hub answers " + listed.message() +
                 " to its token" + kAddTokenKept);
  }
  std::cout << "Consumer token kept: " << path << " (already there)\n";
  return Status();
}

}  // namespace

Status Add(const Invocation& invocation, Cancel& cancel) {
  if (invocation.args.size() != 1) return Error(kAddOneFolder);
  ASSIGN_OR_RETURN(std::string folder, files::Absolute(invocation.args[0]));
  ASSIGN_OR_RETURN(
      client::Client hub,
      client::New(invocation.flags.endpoint, invocation.flags.token_file));
  ASSIGN_OR_RETURN(std::vector<std::string> transcripts,
                   client::ListTranscripts(folder));
  ASSIGN_OR_RETURN(std::string root, ProjectRoot(folder, transcripts));

  const std::string approval =
      invocation.Option("approval", DefaultApproval("add", folder));
  std::string root_name = root.substr(root.find_last_of('/') + 1);
  protocol::Project project{invocation.Option("project", root_name),
                            invocation.Option("environment", kAddEnvironment),
                            root, approval};
  if (project.project.empty()) return Error(kAddProjectRequired);
  Result<std::string> registered =
      hub.Call(cancel, "project", json::Encode(project));
  if (registered.ok()) {
    std::cout << "Registered " << project.project << "/" << project.environment
              << " with root " << root << "\n";
  } else if (registered.message().find(kAddAlreadyRegistered) !=
             std::string::npos) {
    std::cout << project.project << "/" << project.environment
              << " is registered already\n";
  } else {
    return registered.status();
  }

  client::ImportPlan plan{project.project, project.environment, folder,
                          approval};
  auto call = [&](std::string_view body) {
    return hub.Call(cancel, "import", body);
  };
  ASSIGN_OR_RETURN(client::ImportTotals totals,
                   client::ImportTranscripts(plan, call, cancel, std::cout));

  protocol::Grant grant{project.project, project.environment,
                        invocation.Option("consumer", kAddConsumer), approval};
  ASSIGN_OR_RETURN(std::string token_path, TokenPath(invocation, grant));
  if (files::Lstat(token_path).ok()) {
    RETURN_IF_ERROR(KeepTokenFile(invocation.flags, token_path, cancel));
  } else {
    RETURN_IF_ERROR(IssueTokenFile(hub, cancel, grant, token_path, std::cout));
  }

  ASSIGN_OR_RETURN(std::string binary, files::EvalSymlinks("/proc/self/exe"));
  McpServerEntry entry{binary, {"mcp", "--token-file", token_path}};
  if (invocation.flags.endpoint != Flags().endpoint) {
    entry.args.push_back("--endpoint");
    entry.args.push_back(invocation.flags.endpoint);
  }
  McpConfiguration configuration;
  configuration.servers[kAddServerName] = entry;
  std::string command_line;
  for (const std::string& word : entry.args)
    command_line += " " + ShellWord(word);
  std::cout << "\nAdd this to the agent's MCP configuration (the hub must be "
               "running when the agent calls it):\n"
            << json::EncodeIndent(configuration)
            << "\nor, for Claude Code, run in the project's root " << root
            << ":\n  claude mcp add " << kAddServerName << " -- "
            << ShellWord(binary) << command_line << "\n"
            << std::flush;

  return ImportOutcome(totals);
}

}  // namespace vantorel::cmd
