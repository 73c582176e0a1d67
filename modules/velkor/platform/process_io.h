#pragma once
// The stream work of one child run, shared by the POSIX and Windows implementations: the pieces
// run as branches of one parallel group on the run's strand.

#include <asio/any_io_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace velkor::platform::detail {

using namespace asio::experimental::awaitable_operators;

inline constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Reads until end of file, an error or a stop; appends to sink when there is one.
template <class Stream>
asio::awaitable<void> readInto(Stream& s, std::string* sink, const bool& stopped) {
  char buf[16384];
  while (!stopped) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), noThrow);
    if (sink) sink->append(buf, n);
    if (ec) co_return;
  }
}

// Writes the text and closes the stream so that the child sees the end. A child that leaves
// without reading is no error of the run.
template <class Stream>
asio::awaitable<void> feed(Stream& s, const std::string& text) {
  if (!s.is_open()) co_return;
  co_await asio::async_write(s, asio::buffer(text), noThrow);
  asio::error_code ignored;
  s.close(ignored);
}

// Waits for the child's end; at the deadline kills it and waits for the end that follows. True when
// it was killed. The deadline is a branch of its own rather than a race against the wait, because a
// race would rest on cancelling the losing wait, which Windows object handles do not support.
template <class WaitEnd, class Kill>
asio::awaitable<bool> awaitEnd(const asio::any_io_executor& ex, std::chrono::steady_clock::duration deadline,
                               WaitEnd waitEnd, Kill kill) {
  asio::steady_timer timer(ex, deadline);
  bool ended = false, killed = false;
  auto watch = [&]() -> asio::awaitable<void> {
    co_await waitEnd();
    ended = true;
    timer.cancel();
  };
  auto limit = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await timer.async_wait(noThrow);
    if (!ec && !ended) {
      killed = true;
      kill();
    }
  };
  co_await (watch() && limit());
  co_return killed;
}

// Serves a started child's streams until it has ended: its output into `output`, its error output
// into nothing, `input` (if any) into its standard input. At the deadline it is killed first. True
// when it was killed. Whatever is still in the output pipe when the child has ended is the
// caller's to collect.
template <class Stream, class WaitEnd, class Kill>
asio::awaitable<bool> serveChild(Stream& out, Stream& err, Stream& in, const std::optional<std::string>& input,
                                 std::string& output, std::chrono::steady_clock::duration deadline, WaitEnd waitEnd,
                                 Kill kill) {
  bool stopped = false, killed = false;
  auto supervise = [&]() -> asio::awaitable<void> {
    killed = co_await awaitEnd(out.get_executor(), deadline, waitEnd, kill);
    stopped = true;
    asio::error_code ignored;
    out.cancel(ignored);
    err.cancel(ignored);
    if (in.is_open()) in.cancel(ignored);
  };
  static const std::string noInput;
  co_await (supervise() && readInto(out, &output, stopped) && readInto(err, nullptr, stopped) &&
            feed(in, input ? *input : noInput));
  co_return killed;
}

}  // namespace velkor::platform::detail
