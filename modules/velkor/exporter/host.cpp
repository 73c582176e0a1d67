#include "velkor/exporter/host.h"

#include "velkor/probes/ownhost.h"

namespace velkor::exporter {
namespace {

// The agent's own Linux host: one run of the inventory's lean form, which holds all the scrape reads.
asio::awaitable<std::vector<HostPart>> readLinuxHost(std::chrono::steady_clock::duration deadline) {
  auto inventory = co_await probes::RetrieveOwnStorageFacts(deadline);
  co_return linuxHostParts(inventory);
}

// The agent's own Windows host: three runs of its probe, one after another within the deadline.
asio::awaitable<std::vector<HostPart>> readWindowsHost(std::chrono::steady_clock::duration deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::vector<common::Result<std::string>> docs;
  for (const common::MetricKind* metric : {&kWinDisks, &kWinMemory, &kWinCpu}) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      docs.push_back(common::Error::msg("wmi query timeout"));
      continue;
    }
    auto doc = co_await probes::RetrieveOwnMetric(*metric, 0, left);
    docs.push_back(std::move(doc));
  }
  co_return windowsHostParts(docs[0], docs[1], docs[2]);
}

}  // namespace

std::vector<HostPart> failedHostParts() {
  common::Error late = common::Error::msg("late");
  if (probes::ownHost() == common::HostKind::Windows) return windowsHostParts(late, late, late);
  return linuxHostParts(late);
}

asio::awaitable<std::vector<HostPart>> readHost(std::chrono::steady_clock::duration deadline) {
  if (probes::ownHost() == common::HostKind::Windows) co_return co_await readWindowsHost(deadline);
  co_return co_await readLinuxHost(deadline);
}

}  // namespace velkor::exporter
