#include "velkor/probes/ownhost.h"

#include <utility>

namespace velkor::probes {
namespace {

std::string_view nameOf(OwnMetric m) {
  switch (m) {
    case OwnMetric::LogicalDisks: return "WIN_LOGICAL_DISKS";
    case OwnMetric::Cpu: return "WIN_CPU_METRICS";
    case OwnMetric::Mem: return "WIN_MEM_METRICS";
    case OwnMetric::Load: return "WIN_LOAD_METRICS";
  }
  return "";
}

}  // namespace

std::string_view hostType() { return "windows"; }

std::optional<OwnMetric> ownMetricNamed(std::string_view typeName) {
  for (OwnMetric m : {OwnMetric::LogicalDisks, OwnMetric::Cpu, OwnMetric::Mem, OwnMetric::Load})
    if (nameOf(m) == typeName) return m;
  return std::nullopt;
}

std::optional<std::string> statIntervalProblem(OwnMetric, int64_t) { return std::nullopt; }

// The Windows probe measures over its own fixed interval: the caller's is not read.
asio::awaitable<common::Result<std::string>> RetrieveOwnMetric(OwnMetric metric, int64_t,
                                                               std::chrono::steady_clock::duration deadline) {
  std::string name(nameOf(metric)), none;
  co_return co_await retrieveMetricWithin(std::move(name), none, none, none, deadline);
}

asio::awaitable<common::Result<std::string>> RetrieveOwnInventory(std::chrono::steady_clock::duration deadline) {
  std::string name(kHostInfoMetric), none;
  co_return co_await retrieveMetricWithin(std::move(name), none, none, none, deadline);
}

asio::awaitable<LocalHostInfo> RetrieveOwnHostInfo(std::chrono::steady_clock::duration deadline) {
  LocalHostInfo info;
  info.WinStatus = co_await RetrieveLocalHostInfos(deadline);
  co_return info;
}

}  // namespace velkor::probes
