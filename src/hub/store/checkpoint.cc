#include "hub/store/checkpoint.h"

#include <utility>

#include "hub/store/store.h"

namespace vantorel::hub::store {

Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(
    Database& writer, const std::string& path) {
  ASSIGN_OR_RETURN(std::unique_ptr<Database> own,
                   Connect(path, Writes::kGathered));
  std::unique_ptr<Checkpointer> checkpointer(
      new Checkpointer(writer, std::move(own)));
  checkpointer->thread_ = std::thread([c = checkpointer.get()] { c->Run(); });
  // Replaces the engine's automatic checkpoint, which is itself a hook.
  sqlite3_wal_hook(writer.get(), &Checkpointer::OnCommit, checkpointer.get());
  return checkpointer;
}

Checkpointer::~Checkpointer() {
  sqlite3_wal_autocheckpoint(writer_.get(), kCheckpointFrames);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  own_->Close();
}

int Checkpointer::OnCommit(void* self, sqlite3*, const char*, int frames) {
  auto* c = static_cast<Checkpointer*>(self);
  if (frames >= kCheckpointBacklogFrames) {
    c->WaitForRound();
  } else if (frames >= kCheckpointFrames) {
    {
      std::lock_guard<std::mutex> lock(c->mu_);
      c->wanted_ = true;
    }
    c->cv_.notify_all();
  }
  // The commit itself succeeded whatever happens to the checkpoint.
  return SQLITE_OK;
}

void Checkpointer::WaitForRound() {
  std::unique_lock<std::mutex> lock(mu_);
  // A round already running may have started before the caller's commit:
  // wait for the one after it.
  const int64_t target = started_ + 1;
  wanted_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return finished_ >= target || stopping_; });
}

int64_t Checkpointer::rounds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

void Checkpointer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    ++started_;
    lock.unlock();
    // Passive: copies what no reader still needs, never waits for a reader
    // or the writer. A round that cannot copy everything (a reader holds an
    // older snapshot, or it failed) leaves the rest to the next round, and
    // the last connection to close copies whatever is left; the commits are
    // durable in the log either way, so there is no one to report to.
    (void)sqlite3_wal_checkpoint_v2(
        own_->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    ++finished_;
    cv_.notify_all();
  }
}

}  // namespace vantorel::hub::store
