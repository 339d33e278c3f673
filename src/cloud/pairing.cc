/*
 * Runs the pairing exchange and reads back its result. Pair checks the origin and code, creates
 * the private directory, posts the code, decodes the credential and writes it to a new file there.
 * Load later checks the permissions of the directory and the file before it trusts the parsed
 * contents. Both sides share ConnectionPath and the Config layout, so the file Pair writes has the
 * form Load expects.
 */
#include "cloud/pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cloud/credentials.h"
#include "cloud/origin.h"
#include "common/files.h"
#include "common/json.h"
#include "common/unicode.h"

namespace vantorel::cloud {
namespace {

// The pairing request body.
struct PairRequest {
  std::string code;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("code", self.code);
  }
};

// The part of the pairing reply that matters; other keys are ignored.
struct PairReply {
  std::string token;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("token", self.token);
  }
};

std::string ConnectionPath(const std::string& dir) {
  return dir + "/" + kConnectionFile;
}

// Creates `path` exclusively with mode 0600 and writes `text` to stable
// storage.
Status WriteNewFile(const std::string& path, std::string_view text) {
  // O_EXCL makes the open fail if the file already exists, so an existing connection file is never
  // overwritten.
  files::Fd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return files::PosixError("open", path, errno);
  // write may take only part of the text; the loop goes on from what is left and retries after
  // EINTR.
  while (!text.empty()) {
    ssize_t n = ::write(file.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::PosixError("write", path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // The fsync comes before the close, so the credential is on stable storage before success is
  // reported.
  if (::fsync(file.get()) != 0) return files::PosixError("sync", path, errno);
  return file.Close(path);
}

}  // namespace

Result<std::string> DecodePairReply(std::string_view body) {
  PairReply answer;
  // Every decode failure and every non-credential token map to one error, so neither the reply
  // text nor the token appears in it.
  if (!json::DecodeFirst(body, answer, json::Mode::kLenient).ok() ||
      !IsCredential(answer.token)) {
    return Error(kInvalidPairingResponse);
  }
  return std::move(answer.token);
}

std::string ConnectionText(const Config& config) {
  return json::EncodeIndent(config);
}

Status Pair(Cancel& cancel, std::string_view origin, const std::string& dir,
            const CodeSource& code, const Transport& transport) {
  ASSIGN_OR_RETURN(OriginAddress address, AddressOf(origin));

  ASSIGN_OR_RETURN(
      std::string input,
      files::ReadAtMost(cancel, code.fd, code.name, kMaxCodeBytes));
  std::string_view trimmed = unicode::TrimSpace(input);
  // Trimming comes first, so a trailing line feed from standard input still passes the form check.
  if (!IsCredential(trimmed)) return Error(kInvalidPairingCode);

  int made;
  // mkdir is retried after EINTR. Any other failure, an existing directory included, is
  // kPairDirNotNew, so a second pairing into the same directory stops here, before any network
  // traffic.
  do {
    made = ::mkdir(dir.c_str(), 0700);
  } while (made != 0 && errno == EINTR);
  if (made != 0) return Error(kPairDirNotNew);

  const std::string body = json::Encode(PairRequest{std::string(trimmed)});
  Result<HttpsReply> reply =
      Post(cancel, transport, address, kPairPath, body, kMaxPairReplyBytes);
  // The transport's own error is dropped, and only the fixed code is returned.
  if (!reply.ok()) return Error(kPairingTransportFailed);
  if (reply->status != 200) return Error(kPairingRefused);

  ASSIGN_OR_RETURN(std::string token, DecodePairReply(reply->body));
  return WriteNewFile(
      ConnectionPath(dir),
      ConnectionText(Config{std::string(origin), std::move(token)}));
}

Result<Config> Load(const std::string& dir) {
  ASSIGN_OR_RETURN(struct stat dir_status, files::Lstat(dir));
  // The mask 077 refuses any group or other bit, so 0750 and 0701 both fail; the file gets the
  // same check below.
  if (!S_ISDIR(dir_status.st_mode) || (dir_status.st_mode & 077) != 0) {
    return Error(kConnectionDirNotPrivate);
  }
  const std::string path = ConnectionPath(dir);
  ASSIGN_OR_RETURN(struct stat file_status, files::Lstat(path));
  if (!S_ISREG(file_status.st_mode) || (file_status.st_mode & 077) != 0) {
    return Error(kConnectionFileNotPrivate);
  }
  ASSIGN_OR_RETURN(std::string text, files::ReadFileNoFollow(path));
  Config config;
  if (!json::Unmarshal(text, config, json::Mode::kLenient).ok()) {
    return Error(kInvalidConnectionFile);
  }
  RETURN_IF_ERROR(ValidateOrigin(config.origin));
  if (!IsCredential(config.token)) return Error(kInvalidDeviceCredential);
  return config;
}

}  // namespace vantorel::cloud
