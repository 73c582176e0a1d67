#pragma once
// Runs one coroutine to its end on a loop of its own, for tests of the awaitable interfaces.

#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>  // after the standard headers: see velkor/platform/process.h
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace bridgetest {

// co_spawn's own completion needs a default-constructible result, which common::Result is not.
template <class T>
T runToEnd(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

}  // namespace bridgetest
