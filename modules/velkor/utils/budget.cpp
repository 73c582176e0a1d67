#include "velkor/utils/budget.h"

#include <algorithm>
#include <iostream>
#include <cstdio>
#include <cstring>
#include <memory>

#include <asio/async_result.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velkor/utils/logger.h"
#include "velkor/utils/resources.h"

namespace velkor {

Budget::Budget(std::string name, int64_t capacity)
    : name_(std::move(name)), capacity_(std::max<int64_t>(capacity, 1)) {}

bool Budget::tryTake(int64_t units) {
  units = fit(units);
  std::lock_guard l(m_);
  if (inUse_ + units > capacity_ || !waiters_.empty()) return false;
  inUse_ += units;
  return true;
}

std::vector<Budget::Waiter> Budget::grantLocked() {
  std::vector<Waiter> granted;
  // The first in line waits for all it needs; those behind it do not overtake it.
  while (!waiters_.empty() && inUse_ + waiters_.begin()->second.units <= capacity_) {
    auto it = waiters_.begin();
    inUse_ += it->second.units;
    granted.push_back(std::move(it->second));
    waiters_.erase(it);
  }
  return granted;
}

void Budget::tell(std::vector<Waiter>& granted) {
  for (auto& w : granted) asio::post(w.ex, [g = std::move(w.granted)] { g(true); });
}

uint64_t Budget::wait(asio::any_io_executor ex, std::function<void(bool)> granted, int64_t units) {
  units = fit(units);
  uint64_t ticket;
  bool grantNow = false, reachedNow = false;
  std::function<void(bool)> grantedNow;
  int64_t used, queued;
  {
    std::lock_guard l(m_);
    ticket = nextTicket_++;
    if (inUse_ + units <= capacity_ && waiters_.empty()) {
      inUse_ += units;
      grantNow = true;
      grantedNow = std::move(granted);
    } else {
      waiters_.emplace(ticket, Waiter{ex, std::move(granted), units});
      if (!reached_) reached_ = reachedNow = true;
    }
    used = inUse_;
    queued = static_cast<int64_t>(waiters_.size());
  }
  if (grantNow) asio::post(ex, [g = std::move(grantedNow)] { g(true); });
  if (reachedNow) report(true, used, queued);
  return ticket;
}

bool Budget::withdraw(uint64_t ticket) {
  Waiter w;
  std::vector<Waiter> granted;
  {
    std::lock_guard l(m_);
    auto it = waiters_.find(ticket);
    if (it == waiters_.end()) return false;
    w = std::move(it->second);
    waiters_.erase(it);
    // A large wait withdrawn from the head of the line may let smaller ones behind it in.
    granted = grantLocked();
  }
  asio::post(w.ex, [g = std::move(w.granted)] { g(false); });
  tell(granted);
  return true;
}

void Budget::give(int64_t units) {
  std::vector<Waiter> granted;
  bool recoveredNow = false;
  int64_t used;
  {
    std::lock_guard l(m_);
    inUse_ -= units;
    granted = grantLocked();
    // Half the budget free again: a level that a busy budget does not cross back and forth.
    if (waiters_.empty() && reached_ && inUse_ <= capacity_ / 2) {
      reached_ = false;
      recoveredNow = true;
    }
    used = inUse_;
  }
  tell(granted);
  if (recoveredNow) report(false, used, 0);
}

int64_t Budget::inUse() const {
  std::lock_guard l(m_);
  return inUse_;
}

int64_t Budget::waiting() const {
  std::lock_guard l(m_);
  return static_cast<int64_t>(waiters_.size());
}

namespace {
// Plain loggers made once: a budget reports exactly when descriptors are short, and a logger set
// made then would be the sanitizer's first look at its shared_ptr's type, which needs a descriptor.
Logger& budgetWarning() {
  static Logger l(&std::cout, "WARN: ");
  return l;
}
Logger& budgetInfo() {
  static Logger l(&std::cout, "INFO: ");
  return l;
}
}  // namespace

void Budget::report(bool reached, int64_t used, int64_t queued) {
  if (reached) {
    budgetWarning().Printf("budget of %s reached: %lld of %lld in use, %lld waiting; %s", name_.c_str(),
                           static_cast<long long>(used), static_cast<long long>(capacity_),
                           static_cast<long long>(queued), budgets::describe(budgets::figures()).c_str());
  } else {
    budgetInfo().Printf("budget of %s recovered: %lld of %lld in use; %s", name_.c_str(),
                        static_cast<long long>(used), static_cast<long long>(capacity_),
                        budgets::describe(budgets::figures()).c_str());
  }
}

asio::awaitable<Budget::Unit> take(Budget& b) {
  if (b.tryTake()) co_return Budget::Unit(&b);
  auto ex = co_await asio::this_coro::executor;
  // The grant may come from any thread: a channel carries it to this coroutine.
  auto ch = std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, bool)>>(ex, 1);
  b.wait(ex, [ch](bool got) { ch->try_send(asio::error_code{}, got); });
  asio::error_code ec;
  co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  co_return Budget::Unit(&b);
}

namespace budgets {
namespace {

std::atomic<int64_t> refusedCount{0};
std::atomic<int> listenPort{0};

// Each row in the place its Id names.
constexpr bool rowsInOrder() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<size_t>(kRows[i].id) != i) return false;
  }
  return true;
}
static_assert(rowsInOrder(), "kRows lists the budgets in the order of Id");

}  // namespace

Budget& of(Id id) {
  // Never destroyed: work still queued when the program ends holds handlers of a loop that is gone.
  static Budget* const* const all = [] {
    const int64_t limit = descriptorLimit();
    auto** made = new Budget*[kRows.size()];
    for (size_t i = 0; i < kRows.size(); ++i) {
      made[i] = new Budget(std::string(kRows[i].word) + std::string(kRows[i].qualifier), kRows[i].size(limit));
    }
    return made;
  }();
  return *all[static_cast<size_t>(id)];
}

void countRefused() { refusedCount.fetch_add(1, std::memory_order_relaxed); }
void setListenPort(int port) { listenPort.store(port); }

Figures figures() {
  Figures f;
  for (size_t i = 0; i < kRows.size(); ++i) {
    const Budget& b = of(kRows[i].id);
    f.budgets[i] = Held{&kRows[i], b.inUse(), b.waiting(), b.capacity()};
  }
  f.descriptors = openDescriptors();
  f.connections = connectionsOn(listenPort.load());
  f.refused = refusedCount.load(std::memory_order_relaxed);
  return f;
}

std::string describe(const Figures& f) {
  auto n = [](int64_t v) { return std::to_string(v); };
  std::string out;
  for (const Held& h : f.budgets) {
    out += std::string(h.row->word) + " " + n(h.inUse) + "/" + n(h.capacity) + std::string(h.row->qualifier) +
           " (" + n(h.waiting) + " waiting), ";
  }
  return out + "connections " + n(f.connections) + ", refused accepts " + n(f.refused) + ", descriptors " +
         n(f.descriptors);
}

}  // namespace budgets
}  // namespace velkor
