#include "velkor/probes/ownhost.h"

#include <utility>

namespace velkor::probes {
common::HostKind ownHost() { return common::HostKind::Windows; }

// The Windows probe measures over its own fixed interval: the caller's is not read.
asio::awaitable<common::Result<std::string>> RetrieveOwnMetric(const common::MetricKind& metric, int64_t,
                                                               std::chrono::steady_clock::duration deadline) {
  std::string name(metric.name), none;
  scan::Stop stays;
  co_return co_await retrieveMetricWithin(std::move(name), none, none, none, deadline, budgets::ownProbeRuns(),
                                          std::move(stays));
}

asio::awaitable<common::Result<std::string>> RetrieveOwnInventory(std::chrono::steady_clock::duration deadline) {
  std::string name(kHostInfoMetric), none;
  scan::Stop stays;
  co_return co_await retrieveMetricWithin(std::move(name), none, none, none, deadline, budgets::ownProbeRuns(),
                                          std::move(stays));
}

asio::awaitable<common::Result<std::string>> RetrieveOwnStorageFacts(std::chrono::steady_clock::duration) {
  co_return common::Error::msg("the Windows probe has no storage inventory");
}

asio::awaitable<LocalHostInfo> RetrieveOwnHostInfo(std::chrono::steady_clock::duration deadline) {
  LocalHostInfo info;
  info.WinStatus = co_await RetrieveLocalHostInfos(deadline);
  co_return info;
}

}  // namespace velkor::probes
