#pragma once
// The metric kinds of the Linux probe and their documents.

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/metrickinds.h"
#include "hostfacts/sysinfo/mem.h"

namespace hostfacts {

struct MetricType {
  int value = 0;

  // The kind's name from metricNames; "UNKNOWN" for a value not in it.
  std::string String() const;
  // The document of this kind measured now (processor and load over 5 seconds).
  common::Result<std::string> Value() const;
  // The same, a timed kind measured over `interval`.
  common::Result<std::string> valueOver(std::chrono::nanoseconds interval) const;
  // Measured over an interval the caller gives: the metric table says which kinds are.
  bool timed() const;
};

inline constexpr int Unknown = 0;
inline constexpr int LnxCpuMetrics = common::metricKind("LNX_CPU_METRICS").probeNumber;
inline constexpr int LnxMemMetrics = common::metricKind("LNX_MEM_METRICS").probeNumber;
inline constexpr int LnxLogicalDisks = common::metricKind("LNX_LOGICAL_DISKS").probeNumber;
inline constexpr int LnxLoadMetrics = common::metricKind("LNX_LOAD_METRICS").probeNumber;

// Every kind with its name (the metric table's rows of this probe), filled once at start.
const std::unordered_map<int, std::string>& metricNames();
// The names of the measurable kinds (never "UNKNOWN"), in the order of a walk of metricNames.
std::vector<std::string> measurableNames();

// Busy percentage of all processors over the interval, two decimals; -1 with the error.
common::Result<double> lnxCpuUsage(std::chrono::nanoseconds interval);
common::Result<std::string> LnxCpu(std::chrono::nanoseconds interval);
common::Result<std::string> LnxRetrieveLoad(std::chrono::nanoseconds interval);

// {"cpuBound":..,"load":..}: the greater of the memory and processor loads, whole percents.
std::string loadDocument(const sysinfo::Memory& mem, double cpuPercent);
// p rounded to two decimals, halves away from zero.
double roundTwoDecimals(double p);

}  // namespace hostfacts
