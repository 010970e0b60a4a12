#pragma once
// Clang's thread-safety annotations, and the two things they name here: a mutex that says what
// it guards, and a role, a capability no lock stands for ("runs on the connection's loop"),
// held where code asserts it. `make test` compiles the annotated layers with
// -Wthread-safety -Werror (scripts/check-threads.sh); other compilers see nothing.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TV_THREAD_ANNOTATION(x)
#endif

#define TV_CAPABILITY(x) TV_THREAD_ANNOTATION(capability(x))
#define TV_SCOPED_CAPABILITY TV_THREAD_ANNOTATION(scoped_lockable)
#define TV_GUARDED_BY(x) TV_THREAD_ANNOTATION(guarded_by(x))
#define TV_PT_GUARDED_BY(x) TV_THREAD_ANNOTATION(pt_guarded_by(x))
#define TV_REQUIRES(...) TV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TV_EXCLUDES(...) TV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TV_ACQUIRE(...) TV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TV_RELEASE(...) TV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TV_ASSERT_CAPABILITY(x) TV_THREAD_ANNOTATION(assert_capability(x))
#define TV_NO_THREAD_SAFETY_ANALYSIS TV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tarnvale::platform {

// A part a thread plays for some state: members marked TV_GUARDED_BY(role) may be touched only by
// functions marked TV_REQUIRES(role), or after Assert(), which states that the caller plays
// it (the first line of a callback the role's thread runs). Costs nothing at run time.
class TV_CAPABILITY("role") Role {
 public:
  void Assert() const TV_ASSERT_CAPABILITY(this) {}
};

// std::mutex with the annotations.
class TV_CAPABILITY("mutex") Mutex {
 public:
  void lock() TV_ACQUIRE() { mu_.lock(); }
  void unlock() TV_RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class TV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex until `cv` is notified (or wakes spuriously), then holds it again.
  // std::condition_variable, not _any: that one allocates a mutex of its own when made.
  void Wait(std::condition_variable& cv) {
    std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
    cv.wait(lock);
    lock.release();  // still held, by this scope
  }

 private:
  Mutex& mu_;
};

}  // namespace tarnvale::platform
