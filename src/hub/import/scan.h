#ifndef VANTOREL_HUB_IMPORT_SCAN_H_
#define VANTOREL_HUB_IMPORT_SCAN_H_

// The scan of a snapshot's lines, spread over a few threads.
//
// The snapshot is cut at line feeds into batches of about kBatchBytes. What
// one line yields does not depend on any other line except through two
// checks (the ownership of a working directory, resolved once per distinct
// text, and the uniqueness of native identifiers), so the batches are decoded
// on worker threads, each into its records with everything the write step
// needs (identifiers, body hash, body fold), while the importing thread takes
// them in line order, runs the two checks and the denial lookups, and stops
// at the first line that fails. Decoding a batch stops at the first line that
// fails whatever came before it, so the importing thread meets every failure
// at the line where a scan from line 1 would have met it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorel::hub::import {

inline constexpr size_t kBatchBytes = 64 * 1024;

// What the scan of a batch found of one user or assistant record.
enum class Outcome : uint8_t {
  kVisible,     // a visible turn: text, fold, identifiers and time are set
  kFlagged,     // a side-chain, meta or compact-summary record: skipped
  kEmpty,       // visible text empty: skipped
  kMissingId,   // no native identifier: the import fails at this record
  kWrongRole,   // role differs from type: the import fails at this record
  kBadContent,  // content neither text nor parts: fails at this record
  kOversized,   // visible text over kMaxMessageBytes: fails here
};

// One user or assistant record of a batch. Texts are pieces of the batch's
// arena, as offset and size.
struct Scanned {
  struct Piece {
    uint32_t at = 0;
    uint32_t size = 0;
  };
  uint32_t line = 0;  // within the batch, from 1
  Outcome outcome = Outcome::kVisible;
  bool assistant = false;
  uint32_t others = 0;  // dropped content parts (counted when it gets there)
  Piece uuid, cwd;
  // Set for kVisible only.
  Piece timestamp, text, fold, id, native_key, hash;
};

// The lines of one batch as a worker thread decoded them.
struct Batch {
  std::string_view bytes;  // whole lines, each with its line feed
  bool valid_utf8 = false;
  int64_t lines = 0;    // line feeds in `bytes`
  int64_t skipped = 0;  // records of other types, and null lines
  std::vector<Scanned> records;
  // The line (within the batch, from 1) at which decoding stopped with the
  // error format `stop`, or null when every line was decoded; records after
  // it are not made.
  const char* stop = nullptr;
  uint32_t stop_line = 0;
  std::string arena;

  std::string_view piece(Scanned::Piece p) const {
    return std::string_view(arena).substr(p.at, p.size);
  }
};

// What decoding needs of the import: the request's fields and the source's
// identifier.
struct ScanScope {
  std::string project, environment, session, source;
};

// Cuts `bytes` (not empty, ending in a line feed) into batches of whole
// lines, each of kBatchBytes or the one line that is longer.
std::vector<Batch> CutBatches(std::string_view bytes);

// Whether the batch is valid UTF-8, and its line count; the first step, run
// over every batch before any is decoded.
void CheckBatch(Batch& batch);

// Decodes the lines of a batch into its records, skipped count and stop.
void DecodeBatch(const ScanScope& scope, Batch& batch);

// Runs the steps of a scan over the batches on worker threads of its own
// (the machine's processors less one, at most three, and no more than there
// are batches beyond the first) and on the calling thread. The threads live
// as long as the object: nothing of an import keeps running, or waits in the
// process, after it.
class ParallelScan {
 public:
  // The SHA-256 of the whole snapshot is made beside the scan, on a thread
  // of its own, when the snapshot is large enough for that to pay.
  ParallelScan(std::vector<Batch>& batches, std::string_view snapshot);
  ParallelScan(const ParallelScan&) = delete;
  ParallelScan& operator=(const ParallelScan&) = delete;
  ~ParallelScan();

  // CheckBatch over every batch; returns when all are checked.
  void CheckAll();
  // Starts DecodeBatch over every batch on the workers.
  void StartDecoding(const ScanScope& scope);
  // Batch `i` decoded (by the caller, when no worker has taken it yet).
  const Batch& Decoded(size_t i);
  // The snapshot hash, waiting for it when it is not done yet.
  const std::string& SnapshotHash();

 private:
  enum State : int { kWaiting = 0, kRunning = 1, kDone = 2 };
  struct Slot {
    std::atomic<int> state{kWaiting};
  };
  void Work();
  void Run(size_t i);
  // Runs batch i here when no one has taken it, else waits for it.
  void Finish(size_t i);
  void StartWorkers();
  void JoinWorkers();

  std::vector<Batch>& batches_;
  std::string_view snapshot_;
  const ScanScope* scope_ = nullptr;
  bool decoding_ = false;  // set while no worker runs
  std::vector<Slot> slots_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> quit_{false};
  std::vector<std::thread> workers_;
  std::string hash_;
  std::thread hasher_;
};

}  // namespace vantorel::hub::import

#endif  // VANTOREL_HUB_IMPORT_SCAN_H_
