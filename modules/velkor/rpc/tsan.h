#pragma once
// Synchronisation that ThreadSanitizer cannot see by itself. gRPC's own libraries are not built for
// it, so the order gRPC keeps between handing a reactor over (Start*, Finish, the handler's return)
// and the callbacks that follow, or between one callback and the next, is invisible to it. A release
// on the reactor before each hand-over and at the end of each callback, and an acquire as each
// callback starts, tell it. Outside a ThreadSanitizer build these are nothing.

#if defined(__SANITIZE_THREAD__)
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace velkor::tsan {

#if defined(__SANITIZE_THREAD__)
inline void release(void* sync) { __tsan_release(sync); }
inline void acquire(void* sync) { __tsan_acquire(sync); }
#else
inline void release(void*) {}
inline void acquire(void*) {}
#endif

// A descriptor to hand to gRPC for good. ThreadSanitizer keeps a record of each descriptor it saw
// made, and cannot see gRPC close one (its calls from gRPC's libraries are ignored): a number reused
// afterwards would look like a race on the old one. In its build the descriptor given is a copy made
// behind its back, and ours is closed where it can see it.
#if defined(__SANITIZE_THREAD__)
inline int handOverDescriptor(int fd) {
  const int copy = static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 0));
  ::close(fd);
  return copy;
}
#else
inline int handOverDescriptor(int fd) { return fd; }
#endif

// Acquires on sync for its scope and releases when it ends: the span of one callback.
class AcquireRelease {
 public:
  explicit AcquireRelease(void* sync) : sync_(sync) { acquire(sync_); }
  ~AcquireRelease() { release(sync_); }
  AcquireRelease(const AcquireRelease&) = delete;
  AcquireRelease& operator=(const AcquireRelease&) = delete;

 private:
  void* sync_;
};

}  // namespace velkor::tsan
