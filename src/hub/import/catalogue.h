#ifndef VANTOREL_HUB_IMPORT_CATALOGUE_H_
#define VANTOREL_HUB_IMPORT_CATALOGUE_H_

// Every fixed text and limit of hub/import: error texts as callers and
// tests see them byte for byte, wire values, and the bounds the code
// enforces. Named once here and used by name everywhere else.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/catalogue.h"
#include "protocol/records.h"

namespace vantorel::hub::import {

// import
inline constexpr char kRequired[] =
    "explicit approval, session and generation required";
using protocol::kNotRegistered;
inline constexpr auto& kNotRegular = protocol::kSnapshotNotRegular;
inline constexpr char kChangedOpening[] = "snapshot changed while opening";
inline constexpr char kChangedReading[] =
    "snapshot too large or changed during read";
inline constexpr char kMalformed[] =
    "snapshot must be valid UTF-8 with complete LF-terminated records";
inline constexpr char kRotated[] =
    "SOURCE_CONFLICT: path/rotation/truncation requires a new generation";
inline constexpr char kPrefixChanged[] =
    "SOURCE_CONFLICT: existing prefix changed";
// A client tries the next generation on either.
static_assert(
    std::string_view(kRotated).starts_with(protocol::kSourceConflict));
static_assert(
    std::string_view(kPrefixChanged).starts_with(protocol::kSourceConflict));
inline constexpr char kBlankLine[] = "invalid blank record at line %d";
inline constexpr char kInvalidJson[] = "invalid JSON at line %d";
inline constexpr auto& kOwnership = protocol::kOwnershipMismatch;
inline constexpr char kNativeId[] = "missing/duplicate native id at line %d";
inline constexpr char kRoleMismatch[] = "role mismatch at line %d";
inline constexpr char kUnsupported[] = "unsupported message content at line %d";
inline constexpr char kTooLarge[] =
    "MESSAGE_TOO_LARGE at line %d; entire snapshot rejected";
using protocol::kNothingVisible;
inline constexpr char kEventConflict[] = "EVENT_CONFLICT";
// The write step's statements (also run by bench/import_floor.cc, which
// times them alone).
inline constexpr char kUpsertSource[] =
    "INSERT INTO sources(id,project,environment,session,generation,path_hash,"
    "snapshot_hash,line_count) VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(id) DO "
    "UPDATE SET snapshot_hash=excluded.snapshot_hash,line_count=excluded."
    "line_count";
inline constexpr char kMessageHash[] = "SELECT hash FROM messages WHERE id=?";
inline constexpr char kInsertMessage[] =
    "INSERT INTO messages VALUES(?,?,?,?,?,?,?,?,?)";
// import
// Largest snapshot file accepted, in bytes.
using protocol::kMaxSnapshotBytes;
// Largest visible text of one message, in bytes.
inline constexpr size_t kMaxMessageBytes = 1024 * 1024;
using protocol::kImportCoverage;

}  // namespace vantorel::hub::import

#endif  // VANTOREL_HUB_IMPORT_CATALOGUE_H_
