#ifndef VANTOREL_PROTOCOL_CATALOGUE_H_
#define VANTOREL_PROTOCOL_CATALOGUE_H_

// The fixed texts and limits of the wire protocol that the hub and its
// clients both rely on: how a call is addressed and authenticated, how large
// a body may be, and the hub's answers that clients act on. Named once here
// and used by name on both sides, tests included.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::protocol {

// ---- Addressing -------------------------------------------------------------

// Every method's path is this prefix followed by the method's name.
inline constexpr std::string_view kPrefix = "/v1/";
// The scheme of the Authorization header, before the credential.
inline constexpr std::string_view kBearer = "Bearer ";
// Largest request body the hub reads, in bytes.
inline constexpr std::size_t kMaxBody = 131072;

// ---- Answers a caller acts on ----------------------------------------------

// The HTTP status of a failed call follows from its error text alone: 401
// when the text holds kUnauthorized, 404 for exactly kUnavailable, 409 for
// exactly kRevisionConflict, 400 for anything else.
inline constexpr char kUnavailable[] = "UNAVAILABLE";
inline constexpr char kUnauthorized[] = "UNAUTHORIZED";
inline constexpr char kRevisionConflict[] = "REVISION_CONFLICT";

// ---- Snapshots --------------------------------------------------------------

// Largest transcript snapshot "import" accepts, in bytes; the operator's
// import command checks it too, so that nothing larger is ever read or sent.
inline constexpr int64_t kMaxSnapshotBytes = 16 * 1024 * 1024;
inline constexpr char kSnapshotNotRegular[] =
    "snapshot must be a regular file of at most 16 MiB";

// "import" refusals that the operator's import command tells apart.
inline constexpr char kNotRegistered[] = "scope not registered";
inline constexpr char kNothingVisible[] =
    "no visible messages; nothing imported";
// Every refusal that a new generation of the source may overcome begins so.
inline constexpr std::string_view kSourceConflict = "SOURCE_CONFLICT:";
// A record that does not belong to the source; "%d" stands for its line
// number, counted from 1 (see AtLine and LineOf).
inline constexpr char kOwnershipMismatch[] =
    "SOURCE_OWNERSHIP_MISMATCH at line %d";

// `format` with its "%d" replaced by `line` in decimal: the text of an error
// about one line of a snapshot.
std::string AtLine(std::string_view format, int64_t line);

// The line number of an error text made by AtLine(format, N), or nullopt
// when `error` is no such text.
std::optional<int64_t> LineOf(std::string_view error, std::string_view format);

}  // namespace vantorel::protocol

#endif  // VANTOREL_PROTOCOL_CATALOGUE_H_
