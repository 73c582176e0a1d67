#pragma once
// A coroutine result that co_spawn can deliver. co_spawn hands its completion a default-constructed
// result when the coroutine throws, and the agent's results (common::Result, RpcResult) have no
// default on purpose: spawn spawnable(a) instead, whose result is empty exactly when a threw.

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace velkor {

template <class T>
asio::awaitable<std::optional<T>> spawnable(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

}  // namespace velkor
