#ifndef VANTOREL_CLIENT_CATALOGUE_H_
#define VANTOREL_CLIENT_CATALOGUE_H_

// Every fixed text and limit of client: error texts as callers and
// tests see them byte for byte, wire values, and the bounds the code
// enforces. Named once here and used by name everywhere else.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantorel::client {

// client
inline constexpr char kEndpointRefused[] =
    "endpoint must be http://127.0.0.1:PORT";
inline constexpr char kTokenFileNotPrivate[] =
    "token file must be private (0600), regular, not symlink";
inline constexpr char kInvalidTokenFile[] = "invalid token file";
inline constexpr char kInvalidMethod[] = "invalid method";
inline constexpr char kHubUnavailable[] =
    "hub unavailable (no automatic start or remote fallback)";
inline constexpr char kInvalidHubResponse[] = "invalid hub response";
// The error of an exchange that ended in an exception, before its cause.
inline constexpr char kExchangeFailed[] = "hub exchange failed: ";
inline constexpr char kUnknownException[] = "unknown exception";
inline constexpr size_t kTokenBytes = 48;
// Bytes of a reply body that are read; the rest is ignored.
inline constexpr size_t kMaxReplyBytes = 2 * 1024 * 1024;
inline constexpr char kReplyTimedOut[] = "reading hub reply: time limit exceeded";
inline constexpr char kReplyCancelled[] = "reading hub reply: canceled";
// Followed by the status code in decimal.
inline constexpr char kHubReturned[] = "hub returned HTTP ";

}  // namespace vantorel::client

#endif  // VANTOREL_CLIENT_CATALOGUE_H_
