#include "velkor/utils/workers.h"

namespace velkor {

WorkerPool::WorkerPool(asio::io_context& io, int threads) : io_(io), work_(asio::make_work_guard(io)) {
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
