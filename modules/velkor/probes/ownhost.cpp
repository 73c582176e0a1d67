#include "velkor/probes/ownhost.h"

#include <utility>

#include "common/json.h"

namespace velkor::probes {
namespace {

common::HostInfo failedInventory(std::string message) {
  common::HostInfo info;
  info.errors.push_back(std::move(message));
  return info;
}

}  // namespace

std::string_view hostType() { return common::hostTypeName(ownHost()); }

const common::MetricKind* ownMetric(int32_t metricType) {
  const common::MetricKind* kind = common::metricKindOfSchema(metricType);
  return kind && kind->host == ownHost() ? kind : nullptr;
}

common::Status checkStatInterval(const common::MetricKind& metric, int64_t statIntervalMs) {
  if (!metric.timed || statIntervalMs <= kMaxStatIntervalMs) return common::okStatus();
  return common::Error::msg("stat_interval_ms " + std::to_string(statIntervalMs) + " is over the limit of " +
                            std::to_string(kMaxStatIntervalMs) + " ms for " + std::string(metric.name) +
                            " (the probe's run ends at " + spellDeadline(kProbeDeadline) + ")");
}

asio::awaitable<common::HostInfo> RetrieveLocalHostInfos(std::chrono::steady_clock::duration deadline) {
  std::string name(kHostInfoMetric), none;
  scan::Stop stays;
  auto text = co_await retrieveMetricWithin(name, none, none, none, deadline, budgets::ownProbeRuns(), stays);
  if (!text) co_return failedInventory(text.error().message());
  auto info = common::decodeHostInfo(*text);
  if (!info) co_return failedInventory(info.error().message());
  co_return std::move(*info);
}

std::string encodeLocalHostInfo(const LocalHostInfo& info) {
  common::json::Writer w;
  w.beginObject().key("WinStatus");
  if (info.WinStatus) w.raw(common::encodeHostInfo(*info.WinStatus));
  else w.null();
  w.key("LinuxStatus");
  if (info.LinuxStatus) common::linuxfacts::writeJson(w, *info.LinuxStatus);
  else w.null();
  w.key("OsxStatus").null().endObject();
  return w.take();
}

}  // namespace velkor::probes
