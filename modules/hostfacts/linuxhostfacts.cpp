#include "hostfacts/linuxhostfacts.h"

#include "common/netaddr.h"
#include "hostfacts/utils.h"

namespace hostfacts {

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
    if (cidr) e.cidr = *cidr;
    else errors.push_back(cidr.error());
    e.isLoopback = prefix->addr.isLoopback();
    e.ipV6 = !prefix->addr.hasV4Form();
    e.ip = prefix->addr.toString();
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

void addDisks(LinuxHostFacts& f) {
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
}

void addMemory(LinuxHostFacts& f) {
  auto mem = sysinfo::readMemory();
  if (mem) f.memory = *mem;
  else f.errors.push_back(mem.error());
}

}  // namespace

LinuxHostFacts retrieveLinuxHostFacts() {
  LinuxHostFacts f;
  auto host = sysinfo::readHost();
  if (host) f.os = std::move(*host);
  else f.errors.push_back(host.error());

  addDisks(f);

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

  addMemory(f);
  return f;
}

LinuxHostFacts retrieveLinuxStorageFacts() {
  LinuxHostFacts f;
  addDisks(f);
  addMemory(f);
  return f;
}

}  // namespace hostfacts
