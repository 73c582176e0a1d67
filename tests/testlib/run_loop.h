#pragma once
// Runs one coroutine to its end on a loop served by a few threads (one, if asked), as the agent does.

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "velkor/utils/spawnable.h"

namespace testlib {

template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> a, int threads = 4) {
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, velkor::spawnable(std::move(a)), [&](std::exception_ptr e, std::optional<T> v) {
    err = e;
    out = std::move(v);
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  io.restart();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

template <class T>
T run(asio::awaitable<T> a, int threads = 4) {
  asio::io_context io;
  return runOn(io, std::move(a), threads);
}

inline double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace testlib
