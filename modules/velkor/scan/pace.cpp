#include "velkor/scan/pace.h"

#include <algorithm>
#include <atomic>

#include "velkor/utils/figures.h"

namespace velkor::scan {

ConnectRate::ConnectRate(int32_t perSecond)
    : perSecond_(perSecond), tokens_(perSecond), last_(std::chrono::steady_clock::now()) {}

std::chrono::steady_clock::duration ConnectRate::reserve(int64_t n) {
  std::lock_guard l(m_);
  const auto now = std::chrono::steady_clock::now();
  const double rate = perSecond_;
  tokens_ = std::min(rate, tokens_ + rate * std::chrono::duration<double>(now - last_).count());
  last_ = now;
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return {};
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(-tokens_ / rate));
}

namespace {
std::atomic<int32_t> capPerSecond{0};
// Made once the cap is set; never destroyed, probes of a stopping agent may still reserve.
std::atomic<ConnectRate*> capBucket{nullptr};
}  // namespace

void setConnectRateCap(int32_t perSecond) {
  if (perSecond <= 0 || capBucket.load() != nullptr) return;
  capBucket.store(new ConnectRate(perSecond));
  capPerSecond.store(perSecond);
  figures::scans().connectRateCap.store(perSecond, std::memory_order_relaxed);
}

int32_t connectRateCap() { return capPerSecond.load(); }
ConnectRate* agentConnectRate() { return capBucket.load(std::memory_order_acquire); }

std::chrono::steady_clock::duration Pacing::reserve(int64_t n) const {
  std::chrono::steady_clock::duration wait{};
  if (own) wait = own->reserve(n);
  if (agent) wait = std::max(wait, agent->reserve(n));
  if (wait > std::chrono::steady_clock::duration::zero()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    figures::scans().connectWaitNs.fetch_add(static_cast<uint64_t>(ns) * static_cast<uint64_t>(n),
                                             std::memory_order_relaxed);
  }
  return wait;
}

Pacing pacingOf(int32_t callerPerSecond) {
  Pacing p;
  p.agent = agentConnectRate();
  const int32_t cap = connectRateCap();
  // A caller's rate at or above the cap adds nothing the cap does not already hold.
  if (callerPerSecond > 0 && (cap == 0 || callerPerSecond < cap))
    p.own = std::make_shared<ConnectRate>(callerPerSecond);
  return p;
}

}  // namespace velkor::scan
