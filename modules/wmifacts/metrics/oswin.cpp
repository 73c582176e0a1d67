#include "wmifacts/metrics/oswin.h"

#include "common/json.h"
#include "common/numbers.h"
#include "wmifacts/metrics/queries.h"
#include "wmifacts/metrics/retrieve.h"

namespace wmifacts {

using common::Error;
using common::Result;

const std::unordered_map<int, std::string>& metricNames() {
  static const std::unordered_map<int, std::string> names = common::probeMetricNames(common::kWindowsProbe);
  return names;
}

std::vector<std::string> ListMetricNames() {
  std::vector<std::string> out;
  for (const auto& [type, name] : metricNames())
    if (type != UNKNOWN) out.push_back(name);
  return out;
}

MetricType GetMetricType(std::string_view name) {
  for (const auto& [type, n] : metricNames())
    if (n == name) return static_cast<MetricType>(type);
  return UNKNOWN;
}

std::span<const common::Field<QueryPerfCpuResult>> QueryPerfCpuResult::fields() {
  using R = QueryPerfCpuResult;
  static const common::Field<R> f[] = {{"Name", &R::Name}, {"PercentProcessorTime", &R::PercentProcessorTime}};
  return f;
}

Result<std::vector<QueryPerfCpuResult>> RetrievePrefsCPU(const Connect* c) {
  Rows<QueryPerfCpuResult> rows;
  auto st = retrieveResult(c, kPerfCpuQuery, rows);
  if (!st) return st.error();
  std::vector<QueryPerfCpuResult> out;
  for (auto& r : rows) out.push_back(std::move(*r));
  return out;
}

Result<std::vector<WinDisk>> winDiskRetrieve(const Connect* c) {
  auto disks = RetrieveLogicalDisksInfo(c);
  if (!disks) return disks.error();
  std::vector<WinDisk> out;
  for (const auto& d : *disks) {
    auto size = common::parseUint(d.Size);
    if (!size) continue;  // no medium, no size: not a disk to report
    out.push_back({d.Name, d.FreeSpace, *size});
  }
  return out;
}

Result<WinCpu> winCpuRetrieve(const Connect* c) {
  auto rows = RetrievePrefsCPU(c);
  if (!rows) return rows.error();
  for (const auto& r : *rows)
    if (r.Name == "_Total") return WinCpu{r.PercentProcessorTime};
  return Error::msg("no total cpu stats found");
}

Result<WinMem> winMemRetrieve(const Connect* c) {
  auto os = RetrieveOsInfo(c);
  if (!os) return os.error();
  return WinMem{os->TotalVisibleMemorySize, os->FreePhysicalMemory};
}

uint64_t memoryPercent(const WinMem& m) {
  // No total, nothing to divide by; more free than total would wrap around to a huge figure.
  if (m.totalVisibleMemorySize == 0 || m.freePhysicalMemory > m.totalVisibleMemorySize) return 0;
  return (m.totalVisibleMemorySize - m.freePhysicalMemory) * 100 / m.totalVisibleMemorySize;
}

WinLoad loadOf(const WinMem& m, const WinCpu& cpu) {
  uint64_t mem = memoryPercent(m);
  if (mem < cpu.percentProcessorTime) return {cpu.percentProcessorTime, true};
  return {mem, false};
}

Result<WinLoad> winLoadRetrieve(const Connect* c) {
  auto mem = winMemRetrieve(c);
  if (!mem) return mem.error();
  auto cpu = winCpuRetrieve(c);
  if (!cpu) return cpu.error();
  return loadOf(*mem, *cpu);
}

namespace {

// The public entries differ only in the twin they run on the run's one Connect.
template <class Twin>
auto onConnect(const std::string& addr, const std::string& user, const std::string& password, Twin twin) {
  Connect c{&addr, &user, &password};
  return twin(&c);
}

}  // namespace

Result<std::vector<WinDisk>> WinDiskRetrieve(const std::string& addr, const std::string& user,
                                             const std::string& password) {
  return onConnect(addr, user, password, winDiskRetrieve);
}

Result<WinCpu> WinCpuRetrieve(const std::string& addr, const std::string& user, const std::string& password) {
  return onConnect(addr, user, password, winCpuRetrieve);
}

Result<WinMem> WinMemRetrieve(const std::string& addr, const std::string& user, const std::string& password) {
  return onConnect(addr, user, password, winMemRetrieve);
}

Result<WinLoad> WinLoadRetrieve(const std::string& addr, const std::string& user, const std::string& password) {
  return onConnect(addr, user, password, winLoadRetrieve);
}

namespace {

template <class T>
Result<std::string> encoded(const Result<T>& r) {
  if (!r) return r.error();
  return encode(*r);
}

}  // namespace

Result<std::string> metricDocument(MetricType type, const std::string& addr, const std::string& user,
                                   const std::string& password) {
  switch (type) {
    case WIN_RETRIEVE_HOST_INFO: return common::encodeHostInfo(RetrieveHostInfos(addr, user, password));
    case WIN_LOGICAL_DISKS: return encoded(WinDiskRetrieve(addr, user, password));
    case WIN_CPU_METRICS: return encoded(WinCpuRetrieve(addr, user, password));
    case WIN_MEM_METRICS: return encoded(WinMemRetrieve(addr, user, password));
    case WIN_LOAD_METRICS: return encoded(WinLoadRetrieve(addr, user, password));
    case UNKNOWN: break;
  }
  return Error::msg("metric type UNKNOWN has no document");
}

std::string encode(const std::vector<WinDisk>& disks) {
  common::json::Writer w;
  w.beginArray();
  for (const auto& d : disks)
    w.beginObject().field("name", d.name).field("freeSpace", d.freeSpace).field("size", d.size).endObject();
  w.endArray();
  return w.take();
}

std::string encode(const WinCpu& cpu) {
  common::json::Writer w;
  w.beginObject().field("percentProcessorTime", cpu.percentProcessorTime).endObject();
  return w.take();
}

std::string encode(const WinMem& mem) {
  common::json::Writer w;
  w.beginObject()
      .field("totalVisibleMemorySize", mem.totalVisibleMemorySize)
      .field("freePhysicalMemory", mem.freePhysicalMemory)
      .endObject();
  return w.take();
}

std::string encode(const WinLoad& load) {
  common::json::Writer w;
  w.beginObject().field("load", load.load).field("cpuBound", load.cpuBound).endObject();
  return w.take();
}

}  // namespace wmifacts
