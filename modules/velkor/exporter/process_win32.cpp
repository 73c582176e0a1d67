// The process_* figures of the running agent, from the system's accounts of the process.

#include <windows.h>
#include <psapi.h>

#include <string>
#include <vector>

#include "velkor/exporter/families.h"
#include "velkor/utils/resources.h"

namespace velkor::exporter {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

void one(std::vector<MetricFamily>& out, std::string name, std::string help, MetricType type, double v) {
  ClientMetric m;
  if (type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  out.push_back(MetricFamily{std::move(name), std::move(help), type, {m}});
}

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
    one(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
        seconds(kernel) + seconds(user));
    // FILETIME counts from 1601; the Unix epoch is 11644473600 s later.
    one(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        MetricType::Gauge, seconds(created) - 11644473600.0);
  }
  PROCESS_MEMORY_COUNTERS_EX mem{};
  if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem)) {
    one(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
        static_cast<double>(mem.PrivateUsage));
    one(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
        static_cast<double>(mem.WorkingSetSize));
  }
  if (int64_t n = openDescriptors(); n >= 0) {
    one(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, static_cast<double>(n));
  }
  one(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
      static_cast<double>(descriptorLimit()));
  return out;
}

}  // namespace velkor::exporter
