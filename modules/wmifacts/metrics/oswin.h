#pragma once
// The metric table and the four metric documents.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/metrickinds.h"
#include "wmifacts/metrics/wmi.h"

namespace wmifacts {

// The numbers are the metric table's for this probe.
enum MetricType : int {
  UNKNOWN = 0,
  WIN_RETRIEVE_HOST_INFO = common::metricKind("WIN_RETRIEVE_HOST_INFO").probeNumber,
  WIN_LOGICAL_DISKS = common::metricKind("WIN_LOGICAL_DISKS").probeNumber,
  WIN_CPU_METRICS = common::metricKind("WIN_CPU_METRICS").probeNumber,
  WIN_MEM_METRICS = common::metricKind("WIN_MEM_METRICS").probeNumber,
  WIN_LOAD_METRICS = common::metricKind("WIN_LOAD_METRICS").probeNumber,
};

// The metric table's rows of this probe and UNKNOWN; built on first use, never changed; keyed by
// number, so listings come in no set order.
const std::unordered_map<int, std::string>& metricNames();
// Every name but UNKNOWN.
std::vector<std::string> ListMetricNames();
// Exact, case-sensitive match; UNKNOWN for anything else, "UNKNOWN" included.
MetricType GetMetricType(std::string_view name);

struct WinDisk {
  std::string name;
  uint64_t freeSpace = 0;
  uint64_t size = 0;
};
struct WinCpu {
  uint64_t percentProcessorTime = 0;
};
struct WinMem {
  uint64_t totalVisibleMemorySize = 0;  // bytes
  uint64_t freePhysicalMemory = 0;      // bytes
};
struct WinLoad {
  uint64_t load = 0;
  bool cpuBound = false;
};

struct QueryPerfCpuResult {
  static constexpr std::string_view kType = "QueryPerfCpuResult";
  static std::span<const common::Field<QueryPerfCpuResult>> fields();
  std::string Name;
  uint64_t PercentProcessorTime = 0;
};

inline constexpr std::string_view kPerfCpuQuery =
    "SELECT Name, PercentProcessorTime FROM Win32_PerfFormattedData_PerfOS_Processor";

common::Result<std::vector<QueryPerfCpuResult>> RetrievePrefsCPU(const Connect* c);

common::Result<std::vector<WinDisk>> winDiskRetrieve(const Connect* c);
common::Result<WinCpu> winCpuRetrieve(const Connect* c);
common::Result<WinMem> winMemRetrieve(const Connect* c);
common::Result<WinLoad> winLoadRetrieve(const Connect* c);

common::Result<std::vector<WinDisk>> WinDiskRetrieve(const std::string& addr, const std::string& user,
                                                     const std::string& password);
common::Result<WinCpu> WinCpuRetrieve(const std::string& addr, const std::string& user,
                                      const std::string& password);
common::Result<WinMem> WinMemRetrieve(const std::string& addr, const std::string& user,
                                      const std::string& password);
common::Result<WinLoad> WinLoadRetrieve(const std::string& addr, const std::string& user,
                                        const std::string& password);

// The document of one metric as the probe prints it, without the line feed, or the error of its
// collection. The inventory never fails; UNKNOWN has no document.
common::Result<std::string> metricDocument(MetricType type, const std::string& addr, const std::string& user,
                                           const std::string& password);

// Memory use in whole percent, truncated; 0 when the total is unknown (0) or below the free figure.
uint64_t memoryPercent(const WinMem& m);
WinLoad loadOf(const WinMem& m, const WinCpu& cpu);

std::string encode(const std::vector<WinDisk>& disks);
std::string encode(const WinCpu& cpu);
std::string encode(const WinMem& mem);
std::string encode(const WinLoad& load);

}  // namespace wmifacts
