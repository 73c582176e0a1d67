#include "velkor/exporter/host.h"

#include "velkor/metrics/winmetrics.h"

namespace velkor::exporter {
namespace {

constexpr std::string_view kLinuxProbe = "hostfacts";

// The agent's own Linux host through the probe bridge: one inventory run.
asio::awaitable<std::vector<HostPart>> readLinuxHost(std::chrono::steady_clock::duration deadline) {
  std::string probe(kLinuxProbe);
  std::vector<std::string> args = {"-i"};
  auto inventory = co_await metrics::runProbe(std::move(probe), std::move(args), std::nullopt, deadline);
  co_return linuxHostParts(inventory);
}

// The agent's own Windows host: three runs of wmifacts, one after another within the deadline.
asio::awaitable<std::vector<HostPart>> readWindowsHost(std::chrono::steady_clock::duration deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::vector<common::Result<std::string>> docs;
  for (const char* metric : {"WIN_LOGICAL_DISKS", "WIN_MEM_METRICS", "WIN_CPU_METRICS"}) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      docs.push_back(common::Error::msg("wmi query timeout"));
      continue;
    }
    std::string name(metric), none;
    auto doc = co_await metrics::retrieveMetricWithin(name, none, none, none, left);
    docs.push_back(std::move(doc));
  }
  co_return windowsHostParts(docs[0], docs[1], docs[2]);
}

}  // namespace

std::string_view hostType() { return VELKOR_HOST_TYPE; }

std::vector<HostPart> failedHostParts() {
  common::Error late = common::Error::msg("late");
  if (hostType() == "windows") return windowsHostParts(late, late, late);
  return linuxHostParts(late);
}

asio::awaitable<std::vector<HostPart>> readHost(std::chrono::steady_clock::duration deadline) {
  if (hostType() == "windows") co_return co_await readWindowsHost(deadline);
  co_return co_await readLinuxHost(deadline);
}

}  // namespace velkor::exporter
