#pragma once
// Processor figures: the cumulative time counters of /proc/stat and the records of /proc/cpuinfo.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/linuxfacts.h"

namespace hostfacts::sysinfo {

// The counters of the "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;

  uint64_t busy() const { return user + nice + system + iowait + irq + softirq + steal; }
  uint64_t total() const { return busy() + idle; }
};

// The first line of a /proc/stat text; nullopt when it is not a "cpu" line or its counters add up
// past 64 bits (a wrapped total would read as an idle machine).
std::optional<CpuTimes> parseCpuTimes(std::string_view stat);
// The same of the host's /proc/stat; nullopt too when it cannot be read.
std::optional<CpuTimes> readCpuTimes();

// Takes the reading that a later busyPercent with no interval compares against. Called once at
// program start.
void takeStartReading();

// Share of time the processors were busy between two readings, 0..100.
double busyBetween(const CpuTimes& first, const CpuTimes& second);

// Busy percentage of all processors together over the interval: one figure, or none when
// /proc/stat cannot be read. An interval of 0 or less does not wait and compares with the
// reading taken at start.
std::vector<double> busyPercent(std::chrono::nanoseconds interval);

using CpuInfo = common::linuxfacts::CpuInfo;

struct CpuInfoList {
  // Null when no processor could be read.
  std::optional<std::vector<CpuInfo>> records;
  // Why the listing stopped: the file could not be read, or a number did not parse (the
  // records read before it remain).
  std::optional<common::Error> error;
};

// The records of a /proc/cpuinfo text, as far as the text tells them.
CpuInfoList parseCpuInfo(std::string_view cpuinfo);
// The host's processors, with what sysfs adds: the core of a processor whose record names none,
// the nominal maximum clock.
CpuInfoList readCpuInfo();

}  // namespace hostfacts::sysinfo
