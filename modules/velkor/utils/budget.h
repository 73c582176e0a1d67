#pragma once
// Budgets shared by every call: work that a caller can make arbitrarily large takes a unit before
// it starts and gives it back when it ends; over budget it waits its turn, in the order of asking.
// Nothing is refused, so results stay the same and only the wall time grows.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace velkor {

class Budget {
 public:
  Budget(std::string name, int64_t capacity);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Work that needs several units at once (a lookup's descriptors) takes them together, so that
  // no one holds some while waiting for the rest; more than the capacity counts as the capacity.
  int64_t fit(int64_t units) const { return std::clamp<int64_t>(units, 1, capacity_); }

  // Takes units if they are free and nobody waits.
  bool tryTake(int64_t units = 1);
  // Queues for units: granted(true) runs on ex once they are the caller's, granted(false) once
  // the wait was withdrawn. The ticket is never 0.
  uint64_t wait(asio::any_io_executor ex, std::function<void(bool)> granted, int64_t units = 1);
  // Takes back a wait that was not granted yet (its granted(false) follows); false if too late.
  bool withdraw(uint64_t ticket);
  // Gives units back; the first waiters get them, in order.
  void give(int64_t units = 1);

  int64_t capacity() const { return capacity_; }
  int64_t inUse() const;
  int64_t waiting() const;

  // Units held for the life of the object.
  class Unit {
   public:
    Unit() = default;
    explicit Unit(Budget* b, int64_t units = 1) : b_(b), n_(b ? b->fit(units) : 0) {}
    Unit(Unit&& o) noexcept : b_(std::exchange(o.b_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Unit& operator=(Unit&& o) noexcept {
      std::swap(b_, o.b_);
      std::swap(n_, o.n_);
      return *this;
    }
    ~Unit() {
      if (b_) b_->give(n_);
    }
    explicit operator bool() const { return b_ != nullptr; }
    int64_t units() const { return n_; }

   private:
    Budget* b_ = nullptr;
    int64_t n_ = 0;
  };

 private:
  struct Waiter {
    asio::any_io_executor ex;
    std::function<void(bool)> granted;
    int64_t units = 1;
  };
  // Under the lock: hands the free units to the first waiters that fit, in order.
  std::vector<Waiter> grantLocked();
  static void tell(std::vector<Waiter>& granted);
  // What to log after the lock is let go.
  void report(bool reached, int64_t inUse, int64_t waiting);

  const std::string name_;
  const int64_t capacity_;
  mutable std::mutex m_;
  int64_t inUse_ = 0;
  uint64_t nextTicket_ = 1;
  std::map<uint64_t, Waiter> waiters_;  // by ticket: the order of asking
  bool reached_ = false;                // logged as reached, not yet as recovered
};

// Waits for a unit of b on the caller's executor; no one can withdraw this wait.
asio::awaitable<Budget::Unit> take(Budget& b);

namespace budgets {

// The most probes in flight across every scan and stream (a probe holds up to four sockets).
inline constexpr int64_t kMaxProbesInFlight = 16384;

// The budgets, in the order the log and the exporter list them.
enum class Id : size_t { Probes, Sockets, ProbeRuns, OwnProbeRuns, Lookups };

// How big each budget is, from the descriptor limit the agent raised at start.
namespace sizes {
constexpr int64_t probeRuns(int64_t limit) { return std::clamp<int64_t>(limit / 64, 4, 64); }
constexpr int64_t ownProbeRuns(int64_t) { return 2; }
// The process's descriptors less a reserve for the listener and its connections, gRPC's own, the
// lookups, and each run's pipes.
constexpr int64_t sockets(int64_t limit) {
  const int64_t reserve = std::clamp<int64_t>(limit / 4, 256, 4096) + 8 * (probeRuns(limit) + ownProbeRuns(limit));
  return std::max<int64_t>(limit - reserve, 16);
}
// Half of the reserve's first part at most: the rest stays for the listener and connections.
constexpr int64_t lookups(int64_t limit) { return std::clamp<int64_t>(limit / 8, 16, 1024); }
}  // namespace sizes

// One budget: its word in the log's figures ("probe sockets 3/1000 (0 waiting)"), what follows
// its figures there ("probes 12/16384 in flight"; word and qualifier are also its name in "budget
// of probes in flight reached"), its label value in the exporter's velkor_budget_* families, and
// its size from the descriptor limit.
struct Row {
  Id id;
  std::string_view word, qualifier, label;
  int64_t (*size)(int64_t descriptorLimit);
};

// The one place a budget is named and sized.
inline constexpr auto kRows = std::to_array<Row>({
    // Probes in flight across all scans and streams.
    {Id::Probes, "probes", " in flight", "probes", [](int64_t) { return kMaxProbesInFlight; }},
    // Sockets of the probes' connection attempts.
    {Id::Sockets, "probe sockets", "", "probe_sockets", sizes::sockets},
    // Runs of the probe program (child processes) at once.
    {Id::ProbeRuns, "probe runs", "", "probe_runs", sizes::probeRuns},
    // Runs of the probe for the agent's own host (its questions, the scrapes): a few of their own,
    // so that they never wait behind other hosts' questions.
    {Id::OwnProbeRuns, "own host's probe runs", "", "own_probe_runs", sizes::ownProbeRuns},
    // Descriptors of reverse lookups (each takes what its resolver may open, at once), a share of
    // the reserve that the probes' sockets leave.
    {Id::Lookups, "lookup descriptors", "", "lookup_descriptors", sizes::lookups},
});

// The budget of a row. All are made at the first use of any, sized from the limit the agent raised
// at start.
Budget& of(Id id);
inline Budget& probes() { return of(Id::Probes); }
inline Budget& sockets() { return of(Id::Sockets); }
inline Budget& probeRuns() { return of(Id::ProbeRuns); }
inline Budget& ownProbeRuns() { return of(Id::OwnProbeRuns); }
inline Budget& lookups() { return of(Id::Lookups); }

// Accepts the system refused the listener for want of a descriptor (each is tried again).
void countRefused();
// The port whose connections the figures count.
void setListenPort(int port);

// What the budgets hold now, for the log and for monitoring.
struct Held {
  const Row* row = nullptr;
  int64_t inUse = 0, waiting = 0, capacity = 0;
};
struct Figures {
  std::array<Held, kRows.size()> budgets{};  // in the order of kRows
  int64_t descriptors = 0;                   // open in the process
  int64_t connections = 0;                   // accepted on the listening port, still open
  int64_t refused = 0;
};
Figures figures();
// "probes 12/16384 in flight (0 waiting), ..." as the log shows it.
std::string describe(const Figures& f);

}  // namespace budgets
}  // namespace velkor
