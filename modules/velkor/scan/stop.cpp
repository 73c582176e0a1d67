#include "velkor/scan/stop.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velkor::scan {

struct Stop::Watch::State {
  std::mutex m;
  bool requested = false;
  uint64_t nextId = 1;
  struct Entry {
    asio::any_io_executor ex;
    std::function<void()> fn;
  };
  std::map<uint64_t, Entry> watchers;
};

Stop::Stop() : s_(std::make_shared<Watch::State>()) {}

namespace {

// Runs the watcher's fn on its executor, unless the watch was dropped in the meantime (the drop
// happens on that same executor, so the check and the call cannot interleave with it).
void deliver(const std::shared_ptr<Stop::Watch::State>& st, uint64_t id, asio::any_io_executor ex) {
  asio::post(ex, [st, id] {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(st->m);
      auto it = st->watchers.find(id);
      if (it == st->watchers.end()) return;
      fn = it->second.fn;
    }
    fn();
  });
}

}  // namespace

void Stop::request() const {
  std::vector<std::pair<uint64_t, asio::any_io_executor>> due;
  {
    std::lock_guard<std::mutex> l(s_->m);
    if (s_->requested) return;
    s_->requested = true;
    for (auto& [id, e] : s_->watchers) due.emplace_back(id, e.ex);
  }
  for (auto& [id, ex] : due) deliver(s_, id, ex);
}

bool Stop::requested() const {
  std::lock_guard<std::mutex> l(s_->m);
  return s_->requested;
}

Stop::Watch Stop::watch(asio::any_io_executor ex, std::function<void()> fn) const {
  Watch w;
  w.state_ = s_;
  bool now;
  {
    std::lock_guard<std::mutex> l(s_->m);
    w.id_ = s_->nextId++;
    s_->watchers.emplace(w.id_, Watch::State::Entry{ex, std::move(fn)});
    now = s_->requested;
  }
  if (now) deliver(s_, w.id_, ex);
  return w;
}

Stop::Watch::Watch(Watch&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Stop::Watch& Stop::Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    if (state_) {
      std::lock_guard<std::mutex> l(state_->m);
      state_->watchers.erase(id_);
    }
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Stop::Watch::~Watch() {
  if (!state_) return;
  std::lock_guard<std::mutex> l(state_->m);
  state_->watchers.erase(id_);
}

asio::awaitable<Budget::Unit> takeUnlessStopped(Budget& b, int64_t units, std::vector<Stop> stops) {
  units = b.fit(units);
  for (const Stop& s : stops)
    if (s.requested()) co_return Budget::Unit();
  if (b.tryTake(units)) co_return Budget::Unit(&b, units);
  auto ex = co_await asio::this_coro::executor;
  // The grant comes from whichever thread gave units back: a channel carries it here.
  using Outcome = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  auto outcome = std::make_shared<Outcome>(ex, 1);
  const uint64_t ticket = b.wait(
      ex, [outcome](bool got) { outcome->try_send(std::error_code{}, got); }, units);
  std::vector<Stop::Watch> watches;
  for (const Stop& s : stops) watches.push_back(s.watch(ex, [&b, ticket] { b.withdraw(ticket); }));
  std::error_code ec;
  bool got = co_await outcome->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !got) co_return Budget::Unit();
  co_return Budget::Unit(&b, units);
}

}  // namespace velkor::scan
