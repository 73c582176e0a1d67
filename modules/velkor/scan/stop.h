#pragma once
// A stop request shared by the probes and lookups of one scan. A stopped probe or lookup ends at
// once and leaves no task behind. An explicit object rather than asio's cancellation slots: with
// several threads on the loop, emitting a slot from another executor races with the operation,
// while a Stop may be requested from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velkor/utils/budget.h"

namespace velkor::scan {

class Stop {
 public:
  Stop();

  // Asks every probe and lookup watching this stop to end; later ones end at once. Thread-safe.
  void request() const;
  bool requested() const;

  // While alive, runs fn on ex (a strand of the watcher) when a stop is requested, or at once if
  // it already was. Must be dropped on ex, which guarantees fn never runs after that.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept;
    Watch& operator=(Watch&& o) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

    struct State;

   private:
    friend class Stop;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  Watch watch(asio::any_io_executor ex, std::function<void()> fn) const;

 private:
  std::shared_ptr<Watch::State> s_;
};

// Units of a shared budget, waited for in turn on the caller's executor (a strand); empty when
// one of the stops came first.
asio::awaitable<Budget::Unit> takeUnlessStopped(Budget& b, int64_t units, std::vector<Stop> stops);

}  // namespace velkor::scan
