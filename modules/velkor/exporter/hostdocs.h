#pragma once
// The host's documents, as the agent's probe prints them, turned into scrape figures named as the
// usual exporters name them (the node exporter's on Linux, the Windows exporter's on Windows), so
// that existing dashboards read them.

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace velkor::exporter {

// What one question to the probe gave: its figures, or none when it failed (ok false).
struct HostPart {
  std::string probe;   // the probe program, e.g. "hostfacts"
  std::string metric;  // what was asked of it
  bool ok = false;
  std::vector<prometheus::MetricFamily> families;
};

// Linux: the inventory document of `hostfacts -i` (or the run's error) as the parts "memory"
// (node_memory_*_bytes) and "disks" (node_filesystem_{size,avail}_bytes).
std::vector<HostPart> linuxHostParts(const common::Result<std::string>& inventory);

// Windows: the documents of WIN_LOGICAL_DISKS, WIN_MEM_METRICS and WIN_CPU_METRICS (or their
// errors), one part each.
std::vector<HostPart> windowsHostParts(const common::Result<std::string>& disks,
                                       const common::Result<std::string>& memory,
                                       const common::Result<std::string>& cpu);

}  // namespace velkor::exporter
