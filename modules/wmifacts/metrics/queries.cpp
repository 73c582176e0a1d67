#include "wmifacts/metrics/queries.h"

#include "common/netaddr.h"
#include "common/numbers.h"
#include "wmifacts/utils/network.h"

namespace wmifacts {

using common::Error;
using common::Result;

std::span<const common::Field<QueryPhysicalMemoryResult>> QueryPhysicalMemoryResult::fields() {
  using R = QueryPhysicalMemoryResult;
  static const common::Field<R> f[] = {{"Capacity", &R::Capacity}};
  return f;
}

std::span<const common::Field<QueryEthernetAdaptersResult>> QueryEthernetAdaptersResult::fields() {
  using R = QueryEthernetAdaptersResult;
  static const common::Field<R> f[] = {
      {"InterfaceIndex", &R::InterfaceIndex}, {"AdapterType", &R::AdapterType},
      {"Description", &R::Description},       {"MACAddress", &R::MACAddress},
      {"Manufacturer", &R::Manufacturer},     {"TimeOfLastReset", &R::TimeOfLastReset},
  };
  return f;
}

std::span<const common::Field<QueryNetworkAdaptersConfigResult>> QueryNetworkAdaptersConfigResult::fields() {
  using R = QueryNetworkAdaptersConfigResult;
  static const common::Field<R> f[] = {
      {"InterfaceIndex", &R::InterfaceIndex}, {"DNSHostName", &R::DNSHostName}, {"DNSDomain", &R::DNSDomain},
      {"IPAddress", &R::IPAddress},           {"IPSubnet", &R::IPSubnet},
  };
  return f;
}

namespace {

template <class R>
Result<Rows<R>> rows(const Connect* c, std::string_view query) {
  Rows<R> res;
  auto st = retrieveResult(c, query, res);
  if (!st) return st.error();
  return res;
}

template <class R>
Result<std::vector<R>> list(const Connect* c, std::string_view query) {
  auto r = rows<R>(c, query);
  if (!r) return r.error();
  std::vector<R> out;
  out.reserve(r->size());
  for (auto& p : *r) out.push_back(std::move(*p));
  return out;
}

template <class R>
Result<R> single(const Connect* c, std::string_view query) {
  auto r = rows<R>(c, query);
  if (!r) return r.error();
  if (r->size() != 1) return Error::msg(std::string(R::kType) + ": invalid result length");
  return std::move(*r->front());
}

}  // namespace

Result<common::QueryOsResult> RetrieveOsInfo(const Connect* c) {
  auto os = single<common::QueryOsResult>(c, kOsQuery);
  if (!os) return os;
  // The installed memory is what the modules hold; the operating system's own figure (smaller,
  // in KiB) only stands in when the modules cannot be read.
  auto modules = rows<QueryPhysicalMemoryResult>(c, kPhysicalMemoryQuery);
  if (modules && !modules->empty()) {
    uint64_t sum = 0;
    for (const auto& m : *modules) sum += m->Capacity;
    os->TotalVisibleMemorySize = sum;
  } else {
    os->TotalVisibleMemorySize *= 1024;
  }
  os->FreePhysicalMemory *= 1024;
  os->TotalVirtualMemorySize *= 1024;
  os->FreeSpaceInPagingFiles *= 1024;
  os->FreeVirtualMemory *= 1024;
  return os;
}

Result<common::QueryBiosResult> retrieveBiosInfo(const Connect* c) {
  return single<common::QueryBiosResult>(c, kBiosQuery);
}

Result<common::QueryComputerResult> retrieveComputerInfo(const Connect* c) {
  return single<common::QueryComputerResult>(c, kComputerQuery);
}

Result<std::vector<common::QueryProcessorResult>> retrieveProcInfo(const Connect* c) {
  return list<common::QueryProcessorResult>(c, kProcessorQuery);
}

Result<std::vector<common::QueryShareResult>> retrieveShareInfo(const Connect* c) {
  return list<common::QueryShareResult>(c, kShareQuery);
}

Result<std::vector<common::QueryLogicalDiskResult>> RetrieveLogicalDisksInfo(const Connect* c) {
  return list<common::QueryLogicalDiskResult>(c, kLogicalDiskQuery);
}

Result<std::vector<common::QueryDiskDriveResult>> retrieveDiskDrivesInfo(const Connect* c) {
  return list<common::QueryDiskDriveResult>(c, kDiskDriveQuery);
}

Result<std::vector<common::QueryDiskPartitionsResult>> retrieveDiskPartitionsInfo(const Connect* c) {
  return list<common::QueryDiskPartitionsResult>(c, kDiskPartitionQuery);
}

Result<Rows<QueryEthernetAdaptersResult>> retrieveEthernetAdaptersInfo(const Connect* c) {
  return rows<QueryEthernetAdaptersResult>(c, kEthernetAdapterQuery);
}

Result<Rows<QueryNetworkAdaptersConfigResult>> retrieveNetworkAdapterConfig(const Connect* c) {
  return rows<QueryNetworkAdaptersConfigResult>(c, kAdapterConfigQuery);
}

namespace {

// Netmask and network of one address from its IPSubnet entry (a dotted mask for IPv4, a prefix
// length for IPv6); both stay null when the entry does not fit the address.
void subnetFacts(const common::net::IpAddr& addr, std::string_view ipText, std::string_view entry,
                 common::HostIp& out) {
  uint64_t bits = 0;
  if (addr.hasV4Form()) {
    auto mask = common::net::parseIp(entry);
    if (!mask || !mask->v4) return;
    bits = static_cast<uint64_t>(common::net::maskOnes(mask->bytes.data(), 4));
  } else {
    auto n = common::parseUint(entry);
    if (!n) return;
    bits = *n;  // beyond 128 the netmask stays, the network does not compute
  }
  out.netmask = std::string(entry);
  auto net = CidrNetworkIp(std::string(ipText) + "/" + std::to_string(bits));
  if (net) out.cidr = *net;
}

}  // namespace

std::vector<common::HostIp> adapterIps(const QueryNetworkAdaptersConfigResult& config) {
  std::vector<common::HostIp> ips;
  if (!config.IPAddress) return ips;
  const auto& subnets = config.IPSubnet;
  for (size_t n = 0; n < config.IPAddress->size(); ++n) {
    const std::string& text = (*config.IPAddress)[n];
    auto addr = common::net::parseIp(text);
    if (!addr) continue;
    common::HostIp ip;
    ip.isLoopback = addr->isLoopback();
    ip.ipV6 = !addr->hasV4Form();
    ip.ip = text;
    if (subnets && n < subnets->size()) subnetFacts(*addr, text, (*subnets)[n], ip);
    ips.push_back(std::move(ip));
  }
  return ips;
}

Result<std::vector<common::EthernetAdapter>> retrieveEthernetAdapters(const Connect* c) {
  auto adapters = retrieveEthernetAdaptersInfo(c);
  if (!adapters) return adapters.error();
  std::vector<common::EthernetAdapter> out;
  if (adapters->empty()) return out;
  auto configs = retrieveNetworkAdapterConfig(c);
  if (!configs) return configs.error();
  for (const auto& a : *adapters) {
    const QueryNetworkAdaptersConfigResult* config = nullptr;
    for (const auto& cfg : *configs) {
      if (cfg->InterfaceIndex == a->InterfaceIndex) {
        config = cfg.get();
        break;
      }
    }
    if (!config) continue;
    common::EthernetAdapter e;
    e.adapterType = a->AdapterType;
    e.description = a->Description;
    e.mACAddress = a->MACAddress;
    e.manufacturer = a->Manufacturer;
    e.timeOfLastReset = a->TimeOfLastReset;
    e.ips = adapterIps(*config);
    e.dnsHostName = config->DNSHostName;
    e.dnsDomain = config->DNSDomain;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace wmifacts
