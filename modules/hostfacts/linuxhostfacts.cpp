#include "hostfacts/linuxhostfacts.h"

#include "common/netaddr.h"
#include "hostfacts/utils.h"

namespace hostfacts {

using common::json::Writer;

std::vector<NetAddrExt> addressFacts(const std::vector<std::string>& addrs, std::vector<common::Error>& errors) {
  std::vector<NetAddrExt> out;
  for (const std::string& text : addrs) {
    auto prefix = common::net::parseCidr(text);
    if (!prefix) {
      errors.push_back(prefix.error());
      continue;
    }
    NetAddrExt e;
    common::net::IpAddr mask = prefix->mask();
    auto dotted = ipv4MaskString(mask.bytes.data(), mask.size());
    // An IPv6 mask has no dotted form: its length says it all.
    e.netmask = dotted ? *dotted : std::to_string(common::net::maskOnes(mask.bytes.data(), mask.size()));
    auto cidr = cidrNetworkIp(text);
    if (cidr)
      e.cidr = *cidr;
    else
      errors.push_back(cidr.error());
    e.isLoopback = prefix->addr.isLoopback();
    e.ipV6 = !prefix->addr.hasV4Form();
    e.ip = prefix->addr.toString();
    out.push_back(std::move(e));
  }
  return out;
}

LinuxHostFacts retrieveLinuxHostFacts() {
  LinuxHostFacts f;
  auto host = sysinfo::readHost();
  if (host)
    f.os = std::move(*host);
  else
    f.errors.push_back(host.error());

  auto parts = sysinfo::partitions();
  if (parts) {
    for (const sysinfo::Partition& p : *parts) {
      auto u = sysinfo::usage(p.mountpoint);
      if (!u) {
        f.errors.push_back(u.error());
        continue;
      }
      if (!f.disksUsage) f.disksUsage.emplace();
      f.disksUsage->push_back(std::move(*u));
    }
    f.disks = std::move(*parts);
  } else {
    f.errors.push_back(parts.error());
  }

  auto cpus = sysinfo::readCpuInfo();
  f.processors = std::move(cpus.records);
  if (cpus.error) f.errors.push_back(std::move(*cpus.error));

  auto ifaces = sysinfo::interfaces();
  if (ifaces) {
    f.networkAdapters.emplace();
    for (sysinfo::Interface& i : *ifaces) {
      NetAdapter a;
      if (i.addrs) a.addrExt = addressFacts(*i.addrs, f.errors);
      a.iface = std::move(i);
      f.networkAdapters->push_back(std::move(a));
    }
  } else {
    f.errors.push_back(ifaces.error());
  }

  auto mem = sysinfo::readMemory();
  if (mem)
    f.memory = *mem;
  else
    f.errors.push_back(mem.error());
  return f;
}

namespace {

void writeHost(Writer& w, const sysinfo::Host& h) {
  w.beginObject()
      .field("hostname", h.hostname)
      .field("uptime", h.uptime)
      .field("bootTime", h.bootTime)
      .field("procs", h.procs)
      .field("os", h.os)
      .field("platform", h.platform)
      .field("platformFamily", h.platformFamily)
      .field("platformVersion", h.platformVersion)
      .field("kernelVersion", h.kernelVersion)
      .field("kernelArch", h.kernelArch)
      .field("virtualizationSystem", h.virtualizationSystem)
      .field("virtualizationRole", h.virtualizationRole)
      .field("hostid", h.hostid)
      .endObject();
}

void writeCpu(Writer& w, const sysinfo::CpuInfo& c) {
  w.beginObject()
      .field("cpu", c.cpu)
      .field("vendorId", c.vendorId)
      .field("family", c.family)
      .field("model", c.model)
      .field("stepping", c.stepping)
      .field("physicalId", c.physicalId)
      .field("coreId", c.coreId)
      .field("cores", c.cores)
      .field("modelName", c.modelName)
      .field("mhz", c.mhz)
      .field("cacheSize", c.cacheSize)
      .key("flags").strings(c.flags)
      .field("microcode", c.microcode)
      .endObject();
}

void writePartition(Writer& w, const sysinfo::Partition& p) {
  w.beginObject()
      .field("device", p.device)
      .field("mountpoint", p.mountpoint)
      .field("fstype", p.fstype)
      .field("opts", p.opts)
      .endObject();
}

void writeUsage(Writer& w, const sysinfo::Usage& u) {
  w.beginObject()
      .field("path", u.path)
      .field("fstype", u.fstype)
      .field("total", u.total)
      .field("free", u.free)
      .field("used", u.used)
      .field("usedPercent", u.usedPercent)
      .field("inodesTotal", u.inodesTotal)
      .field("inodesUsed", u.inodesUsed)
      .field("inodesFree", u.inodesFree)
      .field("inodesUsedPercent", u.inodesUsedPercent)
      .endObject();
}

void writeAdapter(Writer& w, const NetAdapter& a) {
  w.beginObject().key("addrExt").beginArray();
  for (const NetAddrExt& e : a.addrExt) {
    w.beginObject()
        .field("isLoopback", e.isLoopback)
        .field("ipV6", e.ipV6)
        .field("ip", e.ip)
        .field("netmask", e.netmask)
        .key("cidr");
    if (e.cidr)
      w.str(*e.cidr);
    else
      w.null();
    w.endObject();
  }
  w.endArray();
  const sysinfo::Interface& i = a.iface;
  w.field("index", static_cast<int64_t>(i.index))
      .field("mtu", static_cast<int64_t>(i.mtu))
      .field("name", i.name)
      .field("hardwareaddr", i.hardwareaddr)
      .key("flags").strings(i.flags)
      .key("addrs");
  if (i.addrs) {
    w.beginArray();
    for (const std::string& s : *i.addrs) w.beginObject().field("addr", s).endObject();
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
}

template <class T, class F>
void writeList(Writer& w, std::string_view key, const std::optional<std::vector<T>>& list, F each) {
  w.key(key);
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const T& item : *list) each(w, item);
  w.endArray();
}

}  // namespace

void writeJson(Writer& w, const sysinfo::Memory& m) {
  w.beginObject()
      .field("total", m.total)
      .field("available", m.available)
      .field("used", m.used)
      .field("usedPercent", m.usedPercent)
      .field("free", m.free)
      .field("active", m.active)
      .field("inactive", m.inactive)
      .field("wired", m.wired)
      .field("laundry", m.laundry)
      .field("buffers", m.buffers)
      .field("cached", m.cached)
      .field("writeback", m.writeback)
      .field("dirty", m.dirty)
      .field("writebacktmp", m.writebacktmp)
      .field("shared", m.shared)
      .field("slab", m.slab)
      .field("sreclaimable", m.sreclaimable)
      .field("sunreclaim", m.sunreclaim)
      .field("pagetables", m.pagetables)
      .field("swapcached", m.swapcached)
      .field("commitlimit", m.commitlimit)
      .field("committedas", m.committedas)
      .field("hightotal", m.hightotal)
      .field("highfree", m.highfree)
      .field("lowtotal", m.lowtotal)
      .field("lowfree", m.lowfree)
      .field("swaptotal", m.swaptotal)
      .field("swapfree", m.swapfree)
      .field("mapped", m.mapped)
      .field("vmalloctotal", m.vmalloctotal)
      .field("vmallocused", m.vmallocused)
      .field("vmallocchunk", m.vmallocchunk)
      .field("hugepagestotal", m.hugepagestotal)
      .field("hugepagesfree", m.hugepagesfree)
      .field("hugepagesize", m.hugepagesize)
      .endObject();
}

void writeJson(Writer& w, const LinuxHostFacts& f) {
  w.beginObject().key("os");
  if (f.os)
    writeHost(w, *f.os);
  else
    w.null();
  writeList(w, "processors", f.processors, writeCpu);
  writeList(w, "disks", f.disks, writePartition);
  writeList(w, "disksUsage", f.disksUsage, writeUsage);
  writeList(w, "networkAdapters", f.networkAdapters, writeAdapter);
  w.key("memory");
  if (f.memory)
    writeJson(w, *f.memory);
  else
    w.null();
  w.key("errors").beginArray();
  for (const common::Error& e : f.errors) w.raw(e.json());
  w.endArray().endObject();
}

}  // namespace hostfacts
