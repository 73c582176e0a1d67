#include "hostfacts/linuxmetrics.h"

#include <cmath>

#include "common/json.h"
#include "hostfacts/sysinfo/cpu.h"
#include "hostfacts/sysinfo/disk.h"

namespace hostfacts {

namespace {

constexpr std::chrono::seconds fixedInterval{5};

common::Result<std::string> memDocument() {
  auto m = sysinfo::readMemory();
  if (!m) return m.error();
  common::json::Writer w;
  w.beginObject()
      .field("totalMemorySize", m->total)
      .field("freeMemorySize", m->free)
      .field("availableMemorySize", m->available)
      .field("swapMemorySize", m->swaptotal)
      .field("swapMemoryFreeSize", m->swapfree)
      .endObject();
  return w.take();
}

common::Result<std::string> disksDocument() {
  auto parts = sysinfo::partitions();
  if (!parts) return parts.error();
  common::json::Writer w;
  w.beginObject().key("disks");
  bool any = false;
  for (const sysinfo::Partition& p : *parts) {
    auto u = sysinfo::usage(p.mountpoint);
    if (!u) continue;  // a file system that cannot be measured is simply not listed
    if (!any) w.beginArray();
    any = true;
    w.beginObject().field("path", u->path).field("freeSpace", u->free).field("size", u->total).endObject();
  }
  if (any) w.endArray();
  else w.null();
  w.endObject();
  return w.take();
}

uint64_t roundWhole(double v) { return v <= 0 ? 0 : static_cast<uint64_t>(std::round(v)); }

}  // namespace

const std::unordered_map<int, std::string>& metricNames() {
  static const std::unordered_map<int, std::string> names = common::probeMetricNames(common::kLinuxProbe);
  return names;
}

std::vector<std::string> measurableNames() {
  std::vector<std::string> out;
  for (const auto& [value, name] : metricNames())
    if (value != Unknown) out.push_back(name);
  return out;
}

std::string MetricType::String() const {
  auto it = metricNames().find(value);
  return it == metricNames().end() ? "UNKNOWN" : it->second;
}

common::Result<std::string> MetricType::Value() const { return valueOver(fixedInterval); }

common::Result<std::string> MetricType::valueOver(std::chrono::nanoseconds interval) const {
  switch (value) {
    case LnxCpuMetrics: return LnxCpu(interval);
    case LnxMemMetrics: return memDocument();
    case LnxLogicalDisks: return disksDocument();
    case LnxLoadMetrics: return LnxRetrieveLoad(interval);
    default: return common::Error::msg("metric type " + String() + " not implemented");
  }
}

bool MetricType::timed() const {
  const common::MetricKind* kind = common::metricKindOfProbe(common::kLinuxProbe, value);
  return kind && kind->timed;
}

double roundTwoDecimals(double p) { return std::round(p * 100) / 100; }

common::Result<double> lnxCpuUsage(std::chrono::nanoseconds interval) {
  std::vector<double> stats = sysinfo::busyPercent(interval);
  if (stats.size() != 1)
    return common::Error::msg("got " + std::to_string(stats.size()) + " cpu stats, expected 1");
  return roundTwoDecimals(stats[0]);
}

common::Result<std::string> LnxCpu(std::chrono::nanoseconds interval) {
  auto p = lnxCpuUsage(interval);
  if (!p) return p.error();
  common::json::Writer w;
  w.beginObject().field("percentProcessorTime", *p).endObject();
  return w.take();
}

std::string loadDocument(const sysinfo::Memory& mem, double cpuPercent) {
  // A record without a total (a faked or empty meminfo) carries no memory load.
  uint64_t memLoad = 0;
  if (mem.total > 0 && mem.total > mem.available)
    memLoad = roundWhole(static_cast<double>(mem.total - mem.available) * 100 / static_cast<double>(mem.total));
  uint64_t cpuLoad = roundWhole(cpuPercent);
  bool cpuBound = cpuLoad > memLoad;
  common::json::Writer w;
  w.beginObject().field("cpuBound", cpuBound).field("load", cpuBound ? cpuLoad : memLoad).endObject();
  return w.take();
}

common::Result<std::string> LnxRetrieveLoad(std::chrono::nanoseconds interval) {
  auto mem = sysinfo::readMemory();
  if (!mem) return mem.error();
  auto cpu = lnxCpuUsage(interval);
  if (!cpu) return cpu.error();
  return loadDocument(*mem, *cpu);
}

}  // namespace hostfacts
