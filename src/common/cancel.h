#ifndef VANTOREL_COMMON_CANCEL_H_
#define VANTOREL_COMMON_CANCEL_H_

// The shared cancellation signal: fired once (by SIGINT or SIGTERM, or by a
// test), observed by any number of threads. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantorel {

class Cancel {
 public:
  Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  ~Cancel();

  // Fires the signal; later calls do nothing more.
  void Fire();
  bool fired() const { return fired_.load(std::memory_order_acquire); }

  // A descriptor that becomes readable once the signal has fired (for poll(2)
  // or an asio posix::stream_descriptor wait). Never read from it.
  int fd() const { return pipe_[0]; }

  // Blocks until fired.
  void Wait();
  // Blocks until fired or `timeout` passes; returns fired().
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> fired_{false};
  int pipe_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace vantorel

#endif  // VANTOREL_COMMON_CANCEL_H_
