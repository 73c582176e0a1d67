// The agent's event engine for gRPC: work runs on its threads, timers run when due unless cancelled,
// the pool grows while work blocks and shrinks back to one thread when quiet.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "timing.h"
#include "velkor/rpc/engine.h"

namespace {

using namespace std::chrono_literals;
using grpc_event_engine::experimental::EventEngine;

// Waits up to the bound for what the engine's threads set.
template <class F>
bool eventually(F f, std::chrono::milliseconds plain) {
  const auto until = std::chrono::steady_clock::now() + testlib::bound(plain);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(LeanEngine, RunsWorkOnItsOwnThreadsAndKeepsOneWhileIdle) {
  auto engine = velkor::makeLeanEngine();
  EXPECT_EQ(velkor::leanEngineThreads(*engine), 1);
  EXPECT_FALSE(engine->IsWorkerThread());
  std::promise<bool> onWorker;
  engine->Run([&] { onWorker.set_value(engine->IsWorkerThread()); });
  EXPECT_TRUE(onWorker.get_future().get());

  struct Flag final : EventEngine::Closure {
    std::promise<std::thread::id> ran;
    void Run() override { ran.set_value(std::this_thread::get_id()); }
  } closure;
  engine->Run(&closure);
  EXPECT_NE(closure.ran.get_future().get(), std::this_thread::get_id());
}

TEST(LeanEngine, TimersRunWhenDueAndCancelledOnesNever) {
  auto engine = velkor::makeLeanEngine();
  const auto start = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::time_point> ran;
  std::atomic<bool> cancelledRan{false};
  const auto cancelled = engine->RunAfter(50ms, [&] { cancelledRan = true; });
  const auto due = engine->RunAfter(100ms, [&] { ran.set_value(std::chrono::steady_clock::now()); });
  EXPECT_TRUE(engine->Cancel(cancelled));
  EXPECT_FALSE(engine->Cancel(cancelled));
  EXPECT_GE(ran.get_future().get() - start, 100ms);
  EXPECT_FALSE(engine->Cancel(due));  // it ran already
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(cancelledRan);
}

TEST(LeanEngine, GrowsWhileWorkBlocksAndShrinksBackWhenQuiet) {
  auto engine = velkor::makeLeanEngine({.maxThreads = 64, .linger = 100ms});
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int blocked = 0;
  constexpr int kBlocking = 8;
  for (int i = 0; i < kBlocking; ++i) {
    engine->Run([&] {
      std::unique_lock l(m);
      ++blocked;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
  }
  // Each closure waits for the others: they can only all be running on threads of their own.
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, testlib::bound(5s), [&] { return blocked == kBlocking; }));
    release = true;
    cv.notify_all();
  }
  EXPECT_GE(velkor::leanEngineThreads(*engine), kBlocking);
  // A timer while every thread is busy still runs: the engine adds a thread for it.
  std::promise<void> timer;
  engine->RunAfter(10ms, [&] { timer.set_value(); });
  EXPECT_EQ(timer.get_future().wait_for(testlib::bound(5s)), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return velkor::leanEngineThreads(*engine) == 1; }, 5000ms));
}

TEST(LeanEngine, EndsOnOneOfItsOwnThreadsAndDropsWhatIsQueued) {
  std::shared_ptr<EventEngine> engine = velkor::makeLeanEngine();
  EventEngine* raw = engine.get();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  raw->RunAfter(1h, [token = std::move(token)] {});
  std::promise<void> ended;
  raw->Run([&ended, e = std::move(engine)]() mutable {
    e.reset();
    ended.set_value();
  });
  EXPECT_EQ(ended.get_future().wait_for(testlib::bound(5s)), std::future_status::ready);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
