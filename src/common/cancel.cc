/*
 * Implements the one-shot signal with two ways to wake: a mutex-guarded condition variable for
 * threads blocked in Wait or WaitFor, and a non-blocking, close-on-exec pipe whose read end stays
 * readable once Fire writes its byte.
 */
#include "common/cancel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vantorel {

Cancel::Cancel() {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("pipe2");
    std::abort();
  }
}

Cancel::~Cancel() {
  close(pipe_[0]);
  close(pipe_[1]);
}

void Cancel::Fire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  }
  cv_.notify_all();
  // One byte keeps the read end readable forever; nobody drains it.
  char byte = 1;
  (void)!write(pipe_[1], &byte, 1);
}

void Cancel::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return fired(); });
}

bool Cancel::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return fired(); });
}

}  // namespace vantorel
