#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "velkor/utils/workers.h"

namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ServesTheLoopOnAsManyThreadsAsAsked) {
  asio::io_context io;
  velkor::WorkerPool pool(io, 3);
  // Three handlers that wait for one another finish only if three threads run them at once.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, met = 0;
  for (int i = 0; i < 3; ++i) {
    asio::post(io, [&] {
      std::unique_lock l(m);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(l, 10s, [&] { return arrived == 3; })) ++met;
      cv.notify_all();
    });
  }
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return met == 3; })) << arrived << " arrived";
}

TEST(WorkerPool, GoingOutOfScopeStopsTheLoopAfterTheRunningHandlers) {
  asio::io_context io;
  std::atomic<bool> finished{false}, queuedRan{false};
  {
    velkor::WorkerPool pool(io, 1);
    std::promise<void> started;
    asio::post(io, [&] {
      started.set_value();
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    // Behind the running handler on the one thread: the stop comes first.
    asio::post(io, [&] { queuedRan = true; });
    started.get_future().wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queuedRan);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
