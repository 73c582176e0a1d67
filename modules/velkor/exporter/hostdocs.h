#pragma once
// The host's documents, as the agent's probe prints them, turned into scrape figures named as the
// usual exporters name them (the node exporter's on Linux, the Windows exporter's on Windows), so
// that existing dashboards read them.

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/metrickinds.h"

namespace velkor::exporter {

// What one question to the probe gave: its figures, or none when it failed (ok false).
struct HostPart {
  std::string probe;   // the probe program, e.g. "hostfacts"
  std::string metric;  // what was asked of it
  bool ok = false;
  std::vector<prometheus::MetricFamily> families;
};

// Linux: the inventory document of `hostfacts -i` or its lean form `-s` (or the run's error) as the parts "memory"
// (node_memory_*_bytes) and "disks" (node_filesystem_{size,avail}_bytes).
std::vector<HostPart> linuxHostParts(const common::Result<std::string>& inventory);

// The Windows kinds whose documents windowsHostParts reads.
inline constexpr const common::MetricKind& kWinDisks = common::metricKind("WIN_LOGICAL_DISKS");
inline constexpr const common::MetricKind& kWinMemory = common::metricKind("WIN_MEM_METRICS");
inline constexpr const common::MetricKind& kWinCpu = common::metricKind("WIN_CPU_METRICS");
inline constexpr const common::MetricKind& kWinLoad = common::metricKind("WIN_LOAD_METRICS");

// One Windows kind's document (or its error) as its part; a kind of no figures gives a failed part.
HostPart windowsHostPart(const common::MetricKind& kind, const common::Result<std::string>& doc);

// Windows: the documents of kWinDisks, kWinMemory and kWinCpu (or their errors), one part each.
std::vector<HostPart> windowsHostParts(const common::Result<std::string>& disks,
                                       const common::Result<std::string>& memory,
                                       const common::Result<std::string>& cpu);

}  // namespace velkor::exporter
