#include "velkor/exporter/hostdocs.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <utility>

namespace velkor::exporter {
namespace {

using Json = nlohmann::json;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily gauge(std::string name, std::string help) {
  return MetricFamily{std::move(name), std::move(help), MetricType::Gauge, {}};
}

void add(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

std::optional<Json> parse(const common::Result<std::string>& doc) {
  if (!doc.ok()) return std::nullopt;
  Json j = Json::parse(doc.value(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// An unsigned figure of an object; nullopt when missing or not a number.
std::optional<double> number(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> text(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

HostPart part(std::string_view probe, std::string_view metric) {
  return HostPart{std::string(probe), std::string(metric), false, {}};
}

HostPart part(const common::MetricKind& kind) { return part(kind.probe, kind.name); }

// The memory record of the inventory. A record of zeros is what hostfacts gives when it could not
// read /proc/meminfo: no figure, not a zero.
HostPart linuxMemory(const std::optional<Json>& doc) {
  HostPart p = part(common::kLinuxProbe, "memory");
  if (!doc || !doc->is_object()) return p;
  auto mem = doc->find("memory");
  if (mem == doc->end() || !mem->is_object()) return p;
  static const std::pair<const char*, const char*> kFields[] = {{"total", "MemTotal"},
                                                                {"available", "MemAvailable"},
                                                                {"free", "MemFree"},
                                                                {"swaptotal", "SwapTotal"},
                                                                {"swapfree", "SwapFree"}};
  std::vector<MetricFamily> out;
  for (const auto& [key, field] : kFields) {
    auto v = number(*mem, key);
    if (!v) return p;
    auto f = gauge(std::string("node_memory_") + field + "_bytes",
                   std::string("Memory information field ") + field + "_bytes.");
    add(f, *v);
    out.push_back(std::move(f));
  }
  if (out.front().metric.front().gauge.value <= 0) return p;
  p.ok = true;
  p.families = std::move(out);
  return p;
}

// Partitions with their usage, joined on the mount point. Where two mounts share a mount point,
// the usage measured there is the later one's (it hides the earlier), so its labels are kept.
HostPart linuxDisks(const std::optional<Json>& doc) {
  HostPart p = part(common::kLinuxProbe, "disks");
  if (!doc || !doc->is_object()) return p;
  auto disks = doc->find("disks");
  if (disks == doc->end() || !disks->is_array()) return p;
  struct Usage {
    double size, avail;
  };
  std::map<std::string, Usage> usage;
  if (auto u = doc->find("disksUsage"); u != doc->end() && u->is_array()) {
    for (const auto& rec : *u) {
      auto path = text(rec, "path");
      auto total = number(rec, "total"), free = number(rec, "free");
      if (path && total && free) usage[*path] = Usage{*total, *free};
    }
  }
  std::vector<std::string> order;  // mount points in mount-table order, each once
  std::map<std::string, std::vector<ClientMetric::Label>> labels;
  for (const auto& d : *disks) {
    auto device = text(d, "device"), mountpoint = text(d, "mountpoint"), fstype = text(d, "fstype");
    if (!device || !mountpoint || !fstype || !usage.count(*mountpoint)) continue;
    if (!labels.count(*mountpoint)) order.push_back(*mountpoint);
    labels[*mountpoint] = {{"device", *device}, {"fstype", *fstype}, {"mountpoint", *mountpoint}};
  }
  auto size = gauge("node_filesystem_size_bytes", "Filesystem size in bytes.");
  auto avail = gauge("node_filesystem_avail_bytes", "Filesystem space available to non-root users in bytes.");
  for (const auto& mp : order) {
    add(size, usage[mp].size, labels[mp]);
    add(avail, usage[mp].avail, labels[mp]);
  }
  p.ok = true;
  p.families.push_back(std::move(size));
  p.families.push_back(std::move(avail));
  return p;
}

HostPart windowsDisks(const common::Result<std::string>& doc) {
  HostPart p = part(kWinDisks);
  auto j = parse(doc);
  if (!j || !j->is_array()) return p;
  auto size = gauge("windows_logical_disk_size_bytes", "Total space in bytes.");
  auto free = gauge("windows_logical_disk_free_bytes", "Free space in bytes.");
  std::set<std::string> seen;  // one series per volume
  for (const auto& d : *j) {
    auto name = text(d, "name");
    auto s = number(d, "size"), f = number(d, "freeSpace");
    if (!name || !s || !f) return p;
    if (!seen.insert(*name).second) continue;
    add(size, *s, {{"volume", *name}});
    add(free, *f, {{"volume", *name}});
  }
  p.ok = true;
  p.families.push_back(std::move(size));
  p.families.push_back(std::move(free));
  return p;
}

HostPart windowsMemory(const common::Result<std::string>& doc) {
  HostPart p = part(kWinMemory);
  auto j = parse(doc);
  if (!j) return p;
  auto total = number(*j, "totalVisibleMemorySize"), free = number(*j, "freePhysicalMemory");
  if (!total || !free || *total <= 0) return p;
  auto t = gauge("windows_cs_physical_memory_bytes", "The physical memory of the machine in bytes.");
  add(t, *total);
  auto f = gauge("windows_os_physical_memory_free_bytes", "Free physical memory in bytes.");
  add(f, *free);
  p.ok = true;
  p.families.push_back(std::move(t));
  p.families.push_back(std::move(f));
  return p;
}

HostPart windowsCpu(const common::Result<std::string>& doc) {
  HostPart p = part(kWinCpu);
  auto j = parse(doc);
  if (!j) return p;
  auto pct = number(*j, "percentProcessorTime");
  if (!pct) return p;
  // The probe reports WMI's formatted percentage, not the raw time counter the Windows exporter has.
  auto f = gauge("velkor_processor_time_percent", "Processor time of all processors together, in percent.");
  add(f, *pct);
  p.ok = true;
  p.families.push_back(std::move(f));
  return p;
}

HostPart windowsLoad(const common::Result<std::string>& doc) {
  HostPart p = part(kWinLoad);
  auto j = parse(doc);
  if (!j || !j->is_object()) return p;
  auto load = number(*j, "load");
  auto bound = j->find("cpuBound");
  if (!load || bound == j->end() || !bound->is_boolean()) return p;
  auto l = gauge("velkor_load_percent", "Load of the processors, in percent.");
  add(l, *load);
  auto b = gauge("velkor_load_cpu_bound", "Whether the host is bound by its processors (1) or not (0).");
  add(b, bound->get<bool>() ? 1 : 0);
  p.ok = true;
  p.families.push_back(std::move(l));
  p.families.push_back(std::move(b));
  return p;
}

}  // namespace

HostPart windowsHostPart(const common::MetricKind& kind, const common::Result<std::string>& doc) {
  if (&kind == &kWinDisks) return windowsDisks(doc);
  if (&kind == &kWinMemory) return windowsMemory(doc);
  if (&kind == &kWinCpu) return windowsCpu(doc);
  if (&kind == &kWinLoad) return windowsLoad(doc);
  return part(kind);
}

std::vector<HostPart> linuxHostParts(const common::Result<std::string>& inventory) {
  auto doc = parse(inventory);
  std::vector<HostPart> parts;
  parts.push_back(linuxMemory(doc));
  parts.push_back(linuxDisks(doc));
  return parts;
}

std::vector<HostPart> windowsHostParts(const common::Result<std::string>& disks,
                                       const common::Result<std::string>& memory,
                                       const common::Result<std::string>& cpu) {
  std::vector<HostPart> parts;
  parts.push_back(windowsDisks(disks));
  parts.push_back(windowsMemory(memory));
  parts.push_back(windowsCpu(cpu));
  return parts;
}

}  // namespace velkor::exporter
