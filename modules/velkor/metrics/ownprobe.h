#pragma once
// The agent's own host: its type, fixed by the build, and the probe that answers for it: the
// Windows probe `wmifacts` in the Windows build, the Linux probe `hostfacts` in every other. Both
// are found beside the agent and run through the bridge, one run per question.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velkor/metrics/winmetrics.h"

namespace velkor::metrics {

// "windows" or "linux".
std::string_view hostType();

// The metrics the agent's own probe measures.
enum class OwnMetric { LogicalDisks, Cpu, Mem, Load };

// The metric named by a name of the agent's metric enumeration that belongs to this host type
// ("LNX_MEM_METRICS" on Linux, "WIN_MEM_METRICS" on Windows); nullopt for any other name.
std::optional<OwnMetric> ownMetricNamed(std::string_view typeName);

// The longest measuring interval of a timed Linux metric: longer ones would meet the probe's
// deadline.
inline constexpr int64_t kMaxStatIntervalMs = 170000;

// Why the interval cannot be measured for this metric, or nullopt. The Windows probe takes no
// interval, so there it never has a problem.
std::optional<std::string> statIntervalProblem(OwnMetric metric, int64_t statIntervalMs);

// One metric of the agent's own host, as the probe printed it. statIntervalMs is the measuring
// interval of the timed Linux metrics (whole seconds, rounded up; 1 second when 0 or less).
asio::awaitable<common::Result<std::string>> RetrieveOwnMetric(
    OwnMetric metric, int64_t statIntervalMs, std::chrono::steady_clock::duration deadline = kProbeDeadline);

// The inventory document of the agent's own host, as the probe printed it.
asio::awaitable<common::Result<std::string>> RetrieveOwnInventory(
    std::chrono::steady_clock::duration deadline = kProbeDeadline);

}  // namespace velkor::metrics
