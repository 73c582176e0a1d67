#include "velkor/utils/workers.h"

#include <asio/steady_timer.hpp>

namespace velkor {

WorkerPool::WorkerPool(asio::io_context& io, int threads) : io_(io), work_(asio::make_work_guard(io)) {
  // The loop's reactor and timer descriptors are made with its first timer: now, while descriptors
  // are sure to be had, not in the first call's task, where a shortage of them would fail the call.
  asio::steady_timer first(io);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace velkor
