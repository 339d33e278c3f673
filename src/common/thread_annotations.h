#ifndef VANTOREL_COMMON_THREAD_ANNOTATIONS_H_
#define VANTOREL_COMMON_THREAD_ANNOTATIONS_H_

// Lock contracts written into the types: which mutex guards a member, which
// mutex a function needs held or must not hold. clang checks them at compile
// time with -Wthread-safety (the clang build of the fuzz targets does); other
// compilers ignore them. `Mutex`, `SharedMutex` and their scoped locks below
// are the annotated locks the checks understand.

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VANTOREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTOREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VANTOREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VANTOREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VANTOREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VANTOREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) \
  VANTOREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  VANTOREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VANTOREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  VANTOREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VANTOREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) \
  VANTOREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) \
  VANTOREL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  VANTOREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTOREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VANTOREL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  VANTOREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vantorel {

// std::mutex as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// std::shared_mutex as a capability: exclusive for writers, shared for
// readers.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` from construction to destruction. Waiting on a
// std::condition_variable_any with it releases `mu` for the wait.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For condition_variable_any, which unlocks around its wait and locks
  // again before it returns.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  Mutex& mu_;
};

// Holds `mu` exclusively from construction to destruction.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` shared from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) {
    mu_.lock_shared();
  }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// The condition variable to wait on with a MutexLock.
using CondVar = std::condition_variable_any;

}  // namespace vantorel

#endif  // VANTOREL_COMMON_THREAD_ANNOTATIONS_H_
