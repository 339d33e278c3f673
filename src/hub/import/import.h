#ifndef VANTOREL_HUB_IMPORT_IMPORT_H_
#define VANTOREL_HUB_IMPORT_IMPORT_H_

// Snapshot import: the only way conversation content enters the hub. A
// transcript file of line-delimited JSON records is read whole, checked line
// by line, and its visible user and assistant turns are stored as write-once
// messages of one source, in a single data transaction or not at all.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/status.h"
#include "hub/import/catalogue.h"
#include "hub/store/store.h"
#include "protocol/records.h"

namespace vantorel::hub::import {

// The body of "import" and the data of its reply, as the protocol declares
// them.
using protocol::Import;
using protocol::ImportResult;

// Imports the snapshot named by `in` into the source (project, environment,
// session, generation), creating the source on first import and growing it on
// later ones. The caller holds the store's mutex. On any error nothing is
// written and neither revision moves; on success the data revision rises by
// one, also when every message was replayed.
//
// Errors (first failing check wins; line numbers count every line from 1):
// "explicit approval, session and generation required", "scope not
// registered", the file system's error, "snapshot must be a regular file of
// at most 16 MiB", "snapshot changed while opening", "snapshot too large or
// changed during read", "snapshot must be valid UTF-8 with complete
// LF-terminated records", "UNAVAILABLE" (source, session, native record or
// message denied), "SOURCE_CONFLICT: path/rotation/truncation requires a new
// generation", "SOURCE_CONFLICT: existing prefix changed", "invalid blank
// record at line N", "invalid JSON at line N", "SOURCE_OWNERSHIP_MISMATCH at
// line N", "missing/duplicate native id at line N", "role mismatch at line N",
// "unsupported message content at line N", "MESSAGE_TOO_LARGE at line N;
// entire snapshot rejected", "no visible messages; nothing imported",
// "EVENT_CONFLICT", or a database error unchanged.
Result<ImportResult> ImportSnapshot(store::Store& store, const Import& in)
    REQUIRES(store.mu());

// Test seams of the file reading steps; each is called when set.
struct ReadHooks {
  std::function<void()> after_examine;  // between the lstat and the open
  std::function<void()> after_read;     // between the read and the last fstat
};

// The bytes of a snapshot as read, in an anonymous mapping of their own that
// asks the kernel for huge pages: a snapshot of 16 MiB fills 8 of them
// instead of 4,096 ordinary pages, each of which costs a fault and a
// zeroing of its own. Move-only; the destructor unmaps.
class SnapshotBytes {
 public:
  SnapshotBytes() = default;
  SnapshotBytes(SnapshotBytes&& other) noexcept;
  SnapshotBytes& operator=(SnapshotBytes&& other) noexcept;
  SnapshotBytes(const SnapshotBytes&) = delete;
  SnapshotBytes& operator=(const SnapshotBytes&) = delete;
  ~SnapshotBytes();

  std::string_view view() const { return std::string_view(data_, size_); }
  size_t size() const { return size_; }

 private:
  friend Result<SnapshotBytes> ReadSnapshot(const std::string& path,
                                            const ReadHooks& hooks);
  void* map_ = nullptr;
  size_t map_size_ = 0;
  char* data_ = nullptr;  // within the mapping, aligned to a huge page
  size_t size_ = 0;
};

// Reads the snapshot at `path` (absolute and clean) with the identity and
// stability checks of an import: a regular file, not a symbolic link, at most
// kMaxSnapshotBytes, the same file from the lstat to the end of the read and
// unchanged in size and modification time while it was read. Returns the
// bytes, or the file system's error, "snapshot must be a regular file of at
// most 16 MiB", "snapshot changed while opening" or "snapshot too large or
// changed during read".
Result<SnapshotBytes> ReadSnapshot(const std::string& path,
                                   const ReadHooks& hooks = {});

}  // namespace vantorel::hub::import

#endif  // VANTOREL_HUB_IMPORT_IMPORT_H_
