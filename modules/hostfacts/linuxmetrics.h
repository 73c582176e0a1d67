#pragma once
// The metric kinds of the Linux probe and their documents.

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "hostfacts/sysinfo/mem.h"

namespace hostfacts {

struct MetricType {
  int value = 0;

  // The kind's name from metricNames; "UNKNOWN" for a value not in it.
  std::string String() const;
  // The document of this kind measured now (processor and load over 5 seconds).
  common::Result<std::string> Value() const;
};

inline constexpr int Unknown = 0;
inline constexpr int LnxCpuMetrics = 1;
inline constexpr int LnxMemMetrics = 2;
inline constexpr int LnxLogicalDisks = 3;
inline constexpr int LnxLoadMetrics = 4;

// Every kind with its name, filled once at start.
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
