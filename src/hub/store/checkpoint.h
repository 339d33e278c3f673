#ifndef VANTOREL_HUB_STORE_CHECKPOINT_H_
#define VANTOREL_HUB_STORE_CHECKPOINT_H_

// Checkpoints of the data database's write-ahead log on a thread of their
// own. A commit appends its pages to the log and syncs the log, which is what
// makes it durable; copying those pages into the database file afterwards (a
// checkpoint, with two more syncs) is bookkeeping that the connection that
// committed would otherwise do inside the commit, while the request that
// committed waits for it. Here a thread with a connection of its own does
// that copy after the request has been answered.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/status.h"
#include "hub/store/sqlite.h"

namespace vantorel::hub::store {

// Log frames (pages) after a commit from which a checkpoint is started: the
// engine's own default for its automatic checkpoints.
inline constexpr int kCheckpointFrames = 1000;
// Log frames at which a commit waits for the checkpoint in progress (and the
// one it starts) to finish, so that the log cannot grow without bound while
// commits follow one another faster than checkpoints copy them: 128 MiB of
// 4 KiB pages. A folder's import commits a few MB per file, and a round's
// copy, whose writes land all over the database file, now and then falls a
// few commits behind; at 32 MiB about one commit in eleven waited for it
// (a tenth of a large import's time), at 128 MiB one in a hundred.
inline constexpr int kCheckpointBacklogFrames = 32768;

class Checkpointer {
 public:
  // Takes over the checkpoints of `writer` (the data connection, whose
  // automatic checkpoints stop) and starts the thread with its own
  // connection to `path`, the same database. Errors: opening that
  // connection.
  static Result<std::unique_ptr<Checkpointer>> Start(Database& writer,
                                                     const std::string& path);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Stops the thread (after the round in progress), closes its connection
  // and gives `writer` its automatic checkpoints back. `writer` must still be
  // open and not in use by another thread.
  ~Checkpointer();

  // Blocks until a checkpoint that starts after this call has finished
  // (tests, and commits over the backlog).
  void WaitForRound();
  // Checkpoint rounds finished so far.
  int64_t rounds() const;

 private:
  Checkpointer(Database& writer, std::unique_ptr<Database> own)
      : writer_(writer), own_(std::move(own)) {}
  static int OnCommit(void* self, sqlite3* db, const char* name, int frames);
  void Run();

  Database& writer_;
  std::unique_ptr<Database> own_;  // used by the thread only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  int64_t started_ = 0;    // rounds begun; guarded by mu_
  int64_t finished_ = 0;   // rounds finished; guarded by mu_
  std::thread thread_;
};

}  // namespace vantorel::hub::store

#endif  // VANTOREL_HUB_STORE_CHECKPOINT_H_
