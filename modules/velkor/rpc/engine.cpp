#include "velkor/rpc/engine.h"

#include <absl/functional/any_invocable.h>
#include <absl/status/status.h>
#include <absl/status/statusor.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include <cstdint>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "velkor/rpc/tsan.h"

namespace velkor {
namespace {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;
using Clock = std::chrono::steady_clock;
using Task = absl::AnyInvocable<void()>;

// What the threads share with the engine: it outlives the engine while a thread still runs, so an
// engine may end on one of its own threads.
struct Pool {
  explicit Pool(LeanEngineLimits l) : limits(l) {}
  const LeanEngineLimits limits;
  // Abseil's, as gRPC's own: on Windows a waiting thread is woken without a kernel object.
  absl::Mutex m;
  absl::CondVar wake;     // work, an earlier timer, or the stop
  absl::CondVar emptied;  // a thread left
  std::deque<Task> ready;
  std::map<std::pair<Clock::time_point, intptr_t>, Task> timers;  // by deadline, then by id
  intptr_t nextId = 1;
  int threads = 0;
  int idle = 0;
  bool starting = false;  // one thread is added at a time, so that a burst of short work adds few
  bool stopping = false;
};

thread_local const Pool* tCurrent = nullptr;

// Debian's Abseil is not built for ThreadSanitizer: what its lock orders is said to it here, at each
// taking and each letting go (a wait lets go and takes again).
void lock(Pool& p) {
  p.m.Lock();
  tsan::acquire(&p);
}
void unlock(Pool& p) {
  tsan::release(&p);
  p.m.Unlock();
}
class Locked {
 public:
  explicit Locked(Pool& p) : p_(p) { lock(p_); }
  ~Locked() { unlock(p_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Pool& p_;
};

void work(const std::shared_ptr<Pool>& p);

// With the lock held.
void addThread(const std::shared_ptr<Pool>& p) {
  if (p->starting || p->threads >= p->limits.maxThreads) return;
  p->starting = true;
  ++p->threads;
  std::thread([p] { work(p); }).detach();
}
// With the lock held: a thread more when the work that waits outnumbers the idle threads.
void growIfWaiting(const std::shared_ptr<Pool>& p) {
  if (p->ready.size() > static_cast<size_t>(p->idle)) addThread(p);
}

void work(const std::shared_ptr<Pool>& p) {
  tCurrent = p.get();
  lock(*p);
  p->starting = false;
  while (true) {
    const auto now = Clock::now();
    while (!p->timers.empty() && p->timers.begin()->first.first <= now) {
      p->ready.push_back(std::move(p->timers.begin()->second));
      p->timers.erase(p->timers.begin());
    }
    if (!p->ready.empty()) {
      Task task = std::move(p->ready.front());
      p->ready.pop_front();
      growIfWaiting(p);
      unlock(*p);
      task();
      task = nullptr;  // what it holds goes before the lock is taken again
      lock(*p);
      continue;
    }
    if (p->stopping) break;
    ++p->idle;
    const auto until = std::min(p->timers.empty() ? Clock::time_point::max() : p->timers.begin()->first.first,
                                now + p->limits.linger);
    tsan::release(p.get());
    const bool quiet = p->wake.WaitWithTimeout(&p->m, absl::FromChrono(until - now));
    tsan::acquire(p.get());
    --p->idle;
    // The last thread stays, and so does one that watches a timer no other idle thread watches.
    const bool watched = p->timers.empty() || p->idle > 0;
    if (quiet && p->ready.empty() && p->threads > 1 && watched && Clock::now() >= now + p->limits.linger) break;
  }
  --p->threads;
  p->emptied.SignalAll();
  unlock(*p);
}

class LeanEngine final : public EventEngine {
 public:
  explicit LeanEngine(LeanEngineLimits limits) : pool_(std::make_shared<Pool>(limits)) {
    Locked l(*pool_);
    addThread(pool_);
  }
  // What is still queued is dropped; the closures running finish first.
  ~LeanEngine() override {
    std::deque<Task> ready;
    std::map<std::pair<Clock::time_point, intptr_t>, Task> timers;
    Locked l(*pool_);
    pool_->stopping = true;
    ready.swap(pool_->ready);
    timers.swap(pool_->timers);
    pool_->wake.SignalAll();
    const int own = tCurrent == pool_.get() ? 1 : 0;
    while (pool_->threads != own) {
      tsan::release(pool_.get());
      pool_->emptied.Wait(&pool_->m);
      tsan::acquire(pool_.get());
    }
  }

  int threads() {
    Locked l(*pool_);
    return pool_->threads;
  }

  bool IsWorkerThread() override { return tCurrent == pool_.get(); }

  void Run(Closure* closure) override {
    Run([closure] { closure->Run(); });
  }
  void Run(Task task) override {
    Locked l(*pool_);
    pool_->ready.push_back(std::move(task));
    pool_->wake.Signal();
    growIfWaiting(pool_);
  }

  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return RunAfter(when, [closure] { closure->Run(); });
  }
  TaskHandle RunAfter(Duration when, Task task) override {
    Locked l(*pool_);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(when);
    const intptr_t id = pool_->nextId++;
    const bool earliest = pool_->timers.empty() || deadline < pool_->timers.begin()->first.first;
    pool_->timers.emplace(std::make_pair(deadline, id), std::move(task));
    if (earliest) pool_->wake.Signal();
    // A thread watches the timer even when every thread is busy.
    if (pool_->idle == 0) addThread(pool_);
    return TaskHandle{{id, static_cast<intptr_t>(deadline.time_since_epoch().count())}};
  }

  bool Cancel(TaskHandle handle) override {
    Task dropped;
    Locked l(*pool_);
    const auto key = std::make_pair(Clock::time_point(Clock::duration(handle.keys[1])), handle.keys[0]);
    auto it = pool_->timers.find(key);
    if (it == pool_->timers.end()) return false;
    dropped = std::move(it->second);
    pool_->timers.erase(it);
    return true;
  }

  // Nothing of gRPC 1.51 asks the engine for connections, listeners or names: its own I/O layer
  // serves them.
  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(Listener::AcceptCallback,
                                                           absl::AnyInvocable<void(absl::Status)>,
                                                           const EndpointConfig&,
                                                           std::unique_ptr<MemoryAllocatorFactory>) override {
    return absl::UnimplementedError("the agent's event engine makes no listeners");
  }
  ConnectionHandle Connect(OnConnectCallback onConnect, const ResolvedAddress&, const EndpointConfig&,
                           MemoryAllocator, Duration) override {
    Run([cb = std::move(onConnect)]() mutable {
      cb(absl::UnimplementedError("the agent's event engine makes no connections"));
    });
    return ConnectionHandle{{0, 0}};
  }
  bool CancelConnect(ConnectionHandle) override { return false; }
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override { return nullptr; }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::unique_ptr<EventEngine> makeLeanEngine(LeanEngineLimits limits) {
  return std::make_unique<LeanEngine>(limits);
}

int leanEngineThreads(EventEngine& engine) { return static_cast<LeanEngine&>(engine).threads(); }

void useLeanEventEngine() {
  grpc_event_engine::experimental::SetEventEngineFactory([] { return makeLeanEngine(); });
}

}  // namespace velkor
