#pragma once
// The agent's own host, the one seam every question about it passes: its type, fixed by the build,
// and the probe that answers for it: the Windows probe `wmifacts` in the Windows build, the Linux
// probe `hostfacts` in every other. Both are found beside the agent and run through the bridge,
// one run per question.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velkor/probes/winprobe.h"
#include "common/hostinfo.h"
#include "common/linuxfacts.h"
#include "common/metrickinds.h"

namespace velkor::probes {

// The agent's own host, fixed by the build.
common::HostKind ownHost();

// "windows" or "linux": the own host's type for the outputs that print it.
std::string_view hostType();

// The kind of the metric table that the schema numbers `metricType`, when it belongs to this
// host (LNX_MEM_METRICS on Linux, WIN_MEM_METRICS on Windows); nullptr for any other number.
const common::MetricKind* ownMetric(int32_t metricType);

// The longest measuring interval of a timed metric: longer ones would meet the probe's deadline.
inline constexpr int64_t kMaxStatIntervalMs = 170000;

// Fails with why the interval cannot be measured for this metric. Only a timed kind takes an
// interval (no Windows kind does), so for the others every interval passes.
common::Status checkStatInterval(const common::MetricKind& metric, int64_t statIntervalMs);

// One metric of the agent's own host (a kind of its host type), as the probe printed it.
// statIntervalMs is the measuring interval of a timed kind (whole seconds, rounded up; 1 second
// when 0 or less).
asio::awaitable<common::Result<std::string>> RetrieveOwnMetric(
    const common::MetricKind& metric, int64_t statIntervalMs,
    std::chrono::steady_clock::duration deadline = kProbeDeadline);

// The inventory document of the agent's own host, as the probe printed it.
asio::awaitable<common::Result<std::string>> RetrieveOwnInventory(
    std::chrono::steady_clock::duration deadline = kProbeDeadline);

// The Linux inventory with only its partitions, their usage and its memory read (`hostfacts -s`),
// for the metrics endpoint. The Windows probe has no such question: there it fails.
asio::awaitable<common::Result<std::string>> RetrieveOwnStorageFacts(
    std::chrono::steady_clock::duration deadline = kProbeDeadline);

// The reply of the local inventory question: the agent's own host in the place of its type, the
// others null. "OsxStatus" is always null: no build of the agent runs on macOS.
struct LocalHostInfo {
  std::optional<common::HostInfo> WinStatus;
  std::optional<common::linuxfacts::LinuxHostFacts> LinuxStatus;
};

// The Windows probe's inventory of this machine. Never fails: when the probe fails or prints no
// inventory, the inventory has every section null and the failure's message as its one error.
asio::awaitable<common::HostInfo> RetrieveLocalHostInfos(
    std::chrono::steady_clock::duration deadline = kProbeDeadline);

// The inventory of the agent's own host by its own probe, in the place of the build's host type;
// never fails, in the same way.
asio::awaitable<LocalHostInfo> RetrieveOwnHostInfo(std::chrono::steady_clock::duration deadline = kProbeDeadline);

// {"WinStatus":...,"LinuxStatus":...,"OsxStatus":null}, compact, no line feed at the end.
std::string encodeLocalHostInfo(const LocalHostInfo& info);

}  // namespace velkor::probes
