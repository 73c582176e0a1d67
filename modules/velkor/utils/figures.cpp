#include "velkor/utils/figures.h"

#include <algorithm>
#include <memory>

namespace velkor::figures {
namespace {

std::mutex methodMutex;  // constant-initialised: usable by other files' static initialisers
// Made at the first ask, which may come from another file's static initialiser; never destroyed, as
// calls still answered while the program ends count here.
std::vector<std::pair<std::string, std::unique_ptr<MethodFigures>>>& methodTable() {
  static auto* table = new std::vector<std::pair<std::string, std::unique_ptr<MethodFigures>>>;
  return *table;
}

std::mutex probeMutex;
std::map<std::string, ProbeFigures, std::less<>> probeTable;

ScanFigures scanTable;

}  // namespace

MethodFigures& method(std::string_view name) {
  std::lock_guard l(methodMutex);
  for (auto& [known, f] : methodTable()) {
    if (known == name) return *f;
  }
  return *methodTable().emplace_back(std::string(name), std::make_unique<MethodFigures>()).second;
}

std::vector<std::pair<std::string, const MethodFigures*>> methods() {
  std::lock_guard l(methodMutex);
  std::vector<std::pair<std::string, const MethodFigures*>> out;
  for (const auto& [name, f] : methodTable()) out.emplace_back(name, f.get());
  return out;
}

Call::Call(MethodFigures& method) : f_(method) { f_.inProgress.fetch_add(1, std::memory_order_relaxed); }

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
