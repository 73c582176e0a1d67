#pragma once
// Synchronisation that ThreadSanitizer cannot see by itself. gRPC's own libraries are not built for
// it, so the order gRPC keeps between handing a reactor over (Start*, Finish, the handler's return)
// and the callbacks that follow, or between one callback and the next, is invisible to it. A release
// on the reactor before each hand-over and at the end of each callback, and an acquire as each
// callback starts, tell it. Outside a ThreadSanitizer build these are nothing.

#if defined(__SANITIZE_THREAD__)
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
