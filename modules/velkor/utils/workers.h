#pragma once
// The agent's worker pool: a few threads serving one event loop. It stops itself when it goes out of
// scope, so that every way out of the program ends its threads; an orderly stop that must come
// before others (the loop before gRPC's shutdown) calls stop() at its place.

#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace velkor {

class WorkerPool {
 public:
  // The loop runs on `threads` threads until the pool stops, also while nothing is queued.
  WorkerPool(asio::io_context& io, int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Stops the loop and waits for the handlers that are running; those still queued never run.
  // Once stopped, later calls return at once.
  void stop();

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velkor
