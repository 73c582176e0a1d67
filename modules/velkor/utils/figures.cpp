#include "velkor/utils/figures.h"

#include <algorithm>

namespace velkor::figures {
namespace {

std::array<MethodFigures, kMethodNames.size()> methods;

std::mutex probeMutex;
std::map<std::string, ProbeFigures, std::less<>> probeTable;

ScanFigures scanTable;

}  // namespace

const MethodFigures& method(Method m) { return methods[static_cast<size_t>(m)]; }

Call::Call(Method m) : f_(methods[static_cast<size_t>(m)]) {
  f_.inProgress.fetch_add(1, std::memory_order_relaxed);
}

Call::~Call() {
  if (open_) f_.inProgress.fetch_sub(1, std::memory_order_relaxed);
}

void Call::finish(int statusCode) {
  if (!open_) return;
  open_ = false;
  // A code gRPC does not define is counted as UNKNOWN, as gRPC itself treats it.
  size_t code = statusCode >= 0 && static_cast<size_t>(statusCode) < kStatusCodeNames.size() ? statusCode : 2;
  f_.finished[code].fetch_add(1, std::memory_order_relaxed);
  f_.inProgress.fetch_sub(1, std::memory_order_relaxed);
}

void probeRun(std::string_view probe, ProbeOutcome outcome, std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  const size_t bucket = std::lower_bound(kProbeDurationBounds.begin(), kProbeDurationBounds.end(), seconds) -
                        kProbeDurationBounds.begin();
  std::lock_guard l(probeMutex);
  auto it = probeTable.find(probe);
  if (it == probeTable.end()) it = probeTable.emplace(std::string(probe), ProbeFigures{}).first;
  ProbeFigures& f = it->second;
  ++f.runs[static_cast<size_t>(outcome)];
  if (bucket < f.buckets.size()) ++f.buckets[bucket];
  ++f.count;
  f.sumSeconds += seconds;
}

std::map<std::string, ProbeFigures, std::less<>> probes() {
  std::lock_guard l(probeMutex);
  return probeTable;
}

ScanFigures& scans() { return scanTable; }

void addressProbed(int64_t guessedOs) {
  scanTable.addressesProbed.fetch_add(1, std::memory_order_relaxed);
  if (guessedOs >= 0 && static_cast<size_t>(guessedOs) < kGuessedOsNames.size()) {
    scanTable.hostsFound[guessedOs].fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace velkor::figures
