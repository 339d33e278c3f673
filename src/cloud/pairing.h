#ifndef VANTOREL_CLOUD_PAIRING_H_
#define VANTOREL_CLOUD_PAIRING_H_

// Device pairing: one exchange of a pairing code with the web application
// origin for a device credential, kept in a private connection directory
// that the relay later loads. The hub and its state directory are not
// involved.

#include <string>
#include <string_view>

#include "cloud/transport.h"
#include "common/cancel.h"
#include "common/status.h"

namespace vantorel::cloud {

// The content of kConnectionFile.
struct Config {
  std::string origin;  // exactly as given to Pair
  std::string token;   // the device credential
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("origin", self.origin);
    v("token", self.token);
  }
};

// Where the pairing code is read from: an open descriptor (standard input or
// a file), named in read errors.
struct CodeSource {
  int fd = -1;
  std::string name;
};

// Pairs this device with `origin`, in this order, stopping at the first
// failure:
//   ValidateOrigin (kOriginRefused);
//   at most kMaxCodeBytes of `code` are read (the read error unchanged; when
//   `cancel` fires, files::kInputInterrupted), trimmed of white space, and
//   must be a credential-form code (kInvalidPairingCode);
//   `dir` is created with mode 0700 by one mkdir: it must not exist, its
//   parent must (kPairDirNotNew);
//   {"code":CODE} is POSTed to origin + kPairPath under `transport`
//   (kPairingTransportFailed when no reply is obtained: connection, TLS,
//   time limit, a redirect, `cancel`);
//   the reply must have status 200 (kPairingRefused) and begin with a JSON
//   object whose "token" is a credential (kInvalidPairingResponse);
//   kConnectionFile is created exclusively in `dir` with mode 0600, written
//   with origin and token in indented form and flushed to stable storage
//   (the OS error unchanged).
// Nothing is written to `dir` after a failed step; the directory made in the
// third step stays behind. The code and the credential appear in no error.
Status Pair(Cancel& cancel, std::string_view origin, const std::string& dir,
            const CodeSource& code, const Transport& transport = Transport());

// The device credential in the body of a successful pairing reply: only its
// first JSON value is read, which must be an object whose "token" is a
// credential (other keys are ignored). kInvalidPairingResponse otherwise;
// the decoder's own error is not kept.
Result<std::string> DecodePairReply(std::string_view body);

// The text of kConnectionFile for `config`: the two keys in order, each on
// its own line indented by two spaces, no line feed after the closing brace.
std::string ConnectionText(const Config& config);

// Reads the connection that Pair stored in `dir`, in this order: the
// directory's own status (the OS error) must show a directory without group
// or other permission bits (kConnectionDirNotPrivate); the file's own status
// (the OS error) a regular file without them (kConnectionFileNotPrivate); it
// is read whole (the OS error) and parsed as JSON, unknown keys ignored
// (kInvalidConnectionFile); its origin must pass ValidateOrigin
// (kOriginRefused) and its token be a credential (kInvalidDeviceCredential).
// Symbolic links are never followed.
Result<Config> Load(const std::string& dir);

}  // namespace vantorel::cloud

#endif  // VANTOREL_CLOUD_PAIRING_H_
