// The process_* figures of the running agent, from the system's accounts of the process.

#include <windows.h>
#include <psapi.h>

#include <string>
#include <vector>

#include "velkor/exporter/families.h"
#include "velkor/utils/resources.h"

namespace velkor::exporter {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

// A FILETIME span in seconds (its unit is 100 ns).
double seconds(const FILETIME& t) {
  ULARGE_INTEGER u;
  u.LowPart = t.dwLowDateTime;
  u.HighPart = t.dwHighDateTime;
  return static_cast<double>(u.QuadPart) / 1e7;
}

}  // namespace

std::vector<MetricFamily> processFamilies() {
  std::vector<MetricFamily> out;
  HANDLE self = GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    addSingle(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
              MetricType::Counter, seconds(kernel) + seconds(user));
    // FILETIME counts from 1601; the Unix epoch is 11644473600 s later.
    addSingle(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
              MetricType::Gauge, seconds(created) - 11644473600.0);
  }
  PROCESS_MEMORY_COUNTERS_EX mem{};
  if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem)) {
    addSingle(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
              static_cast<double>(mem.PrivateUsage));
    addSingle(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
              static_cast<double>(mem.WorkingSetSize));
  }
  if (int64_t n = openDescriptors(); n >= 0) {
    addSingle(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
              static_cast<double>(n));
  }
  addSingle(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
            static_cast<double>(descriptorLimit()));
  return out;
}

}  // namespace velkor::exporter
