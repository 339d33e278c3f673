#ifndef VANTOREL_CLOUD_CATALOGUE_H_
#define VANTOREL_CLOUD_CATALOGUE_H_

// The fixed texts and limits of the cloud relay: device pairing with a web
// application origin and the read-only relay to it. Each is named once here
// and used by name everywhere else, tests included.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace vantorel::cloud {

// ---- Pairing ----------------------------------------------------------------

inline constexpr char kDirRequired[] =
    "--dir is required (new connection directory)";
inline constexpr char kOriginRefused[] =
    "cloud origin must be https://HOST with no path, credentials, query or "
    "fragment";
inline constexpr char kInvalidPairingCode[] = "invalid pairing code";
inline constexpr char kPairDirNotNew[] =
    "pair directory must be new, with an existing private parent";
inline constexpr char kPairingTransportFailed[] =
    "pairing transport failed; generate a new code before retrying";
inline constexpr char kPairingRefused[] =
    "pairing refused or expired; generate a new code before retrying";
inline constexpr char kInvalidPairingResponse[] = "invalid pairing response";
inline constexpr char kConnectionDirNotPrivate[] =
    "connection directory must be private (0700), not a symlink";
inline constexpr char kConnectionFileNotPrivate[] =
    "connection file must be private (0600), not a symlink";
inline constexpr char kInvalidConnectionFile[] = "invalid connection file";
inline constexpr char kInvalidDeviceCredential[] = "invalid device credential";
inline constexpr char kPaired[] =
    "Device paired. Start relay with this --dir and an explicitly authorized "
    "local --token-file.";

// The file of a connection directory that holds origin and credential.
inline constexpr char kConnectionFile[] = "connection.json";
// The pairing request's path under the origin.
inline constexpr char kPairPath[] = "/device/pair";
// Bytes of the code source that are read; more input is not read.
inline constexpr size_t kMaxCodeBytes = 1025;
// Bytes of the pairing reply body that are read.
inline constexpr size_t kMaxPairReplyBytes = 2048;

// ---- Transport
// ----------------------------------------------------------------

// The error of an exchange whose reply was a redirect; none is followed.
inline constexpr char kRedirectRefused[] = "redirect refused";
// The overall limit of one exchange with the origin: the whole pairing
// exchange, or the opening handshake of the device socket.
inline constexpr std::chrono::seconds kTransportTimeout{20};

// ---- Relay ------------------------------------------------------------------

// Status lines, each written with a line feed.
inline constexpr char kConnected[] = "cloud relay connected (scoped read-only)";
inline constexpr char kDisconnected[] =
    "cloud relay disconnected; retrying with bounded backoff";
inline constexpr char kAuthorizationRevoked[] =
    "device authorization revoked; pair again";
inline constexpr char kDeviceReplaced[] =
    "device replaced or revoked; pair again";

// Why a session ended, not finally; never shown beyond kDisconnected.
inline constexpr char kCloudUnavailable[] = "cloud unavailable";
inline constexpr char kUnexpectedFrame[] = "unexpected frame";
inline constexpr char kInvalidCloudRequest[] = "invalid cloud request";

// The fixed answers to a query.
inline constexpr std::string_view kReadOnlyAnswer = R"({"error":"READ_ONLY"})";
inline constexpr std::string_view kInvalidRequestAnswer =
    R"({"error":"INVALID_REQUEST"})";
inline constexpr std::string_view kLocalReadUnavailableAnswer =
    R"({"error":"LOCAL_READ_UNAVAILABLE"})";

// The device socket's path under the origin ("wss" in place of "https").
inline constexpr char kSocketPath[] = "/device/socket";
inline constexpr size_t kMaxMessageBytes = 131072;
inline constexpr std::chrono::seconds kPingInterval{20};
inline constexpr std::chrono::seconds kPingAnswerLimit{10};
inline constexpr std::chrono::seconds kQueryLimit{10};
inline constexpr std::chrono::seconds kReplyWriteLimit{5};
// The web application's close code for a device replaced or revoked.
inline constexpr unsigned kCloseDeviceRevoked = 4001;

// Reconnect delays: the first, the cap, and the session length after which
// the next wait starts again from the first.
inline constexpr std::chrono::seconds kFirstDelay{1};
inline constexpr std::chrono::seconds kMaxDelay{30};
inline constexpr std::chrono::seconds kResetAfter{60};

}  // namespace vantorel::cloud

#endif  // VANTOREL_CLOUD_CATALOGUE_H_
