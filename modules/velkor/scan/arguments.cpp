#include "velkor/scan/arguments.h"

#include <algorithm>
#include <string_view>

#include "velkor/utils/scan_ports.h"

namespace velkor::scan {

int32_t effectiveParallelIps(int32_t parallelIps) {
  if (parallelIps <= 0) return kDefaultParallelIps;
  return std::min(parallelIps, kMaxParallelIps);
}

std::chrono::nanoseconds effectivePortTimeout(int64_t portTimeoutNs) {
  if (portTimeoutNs <= 0) return kDefaultPortTimeout;
  return std::chrono::nanoseconds(portTimeoutNs);
}

namespace {

common::Result<common::net::Prefix> exclusionOf(const std::string& text) {
  if (text.find('/') != std::string::npos) {
    auto p = common::net::parseCidr(text);
    if (!p) return common::Error::parse("exclusion", text);
    return common::net::Prefix{p->network(), p->bits};
  }
  auto ip = common::net::parseIp(text);
  if (!ip) return common::Error::parse("exclusion", text);
  return common::net::Prefix{*ip, ip->v4 ? 32 : 128};
}

bool inside(const common::net::Prefix& p, const common::net::IpAddr& ip) {
  if (p.addr.v4 != ip.v4) return false;
  const int whole = p.bits / 8, rest = p.bits % 8;
  if (!std::equal(ip.bytes.begin(), ip.bytes.begin() + whole, p.addr.bytes.begin())) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[whole] & mask) == (p.addr.bytes[whole] & mask);
}

}  // namespace

bool ScanOptions::excluded(const common::net::IpAddr& ip) const {
  return std::any_of(exclude.begin(), exclude.end(), [&](const auto& p) { return inside(p, ip); });
}

uint64_t ScanOptions::hostsLeft(std::string_view cidr, uint64_t hosts) const {
  if (exclude.empty() || hosts == 0) return hosts;
  auto parsed = common::net::parseCidr(cidr);
  if (!parsed) return hosts;
  const common::net::Prefix range{parsed->network(), parsed->bits};
  // Exclusions are prefixes: each holds the range, lies inside it, or misses it.
  std::vector<common::net::Prefix> within;
  for (const auto& p : exclude) {
    if (p.addr.v4 != range.addr.v4) continue;
    if (p.bits <= range.bits && inside(p, range.addr)) return 0;
    if (p.bits > range.bits && inside(range, p.addr)) within.push_back(p);
  }
  std::sort(within.begin(), within.end(), [](const auto& a, const auto& b) { return a.bits < b.bits; });
  std::vector<common::net::Prefix> outer;  // none inside another
  for (const auto& p : within) {
    if (std::none_of(outer.begin(), outer.end(), [&](const auto& o) { return inside(o, p.addr); }))
      outer.push_back(p);
  }
  uint64_t gone = 0;
  for (const auto& p : outer) gone += uint64_t{1} << (range.width() - p.bits);
  // The network's first and last addresses are no hosts of it.
  common::net::IpAddr last = range.addr;
  const common::net::IpAddr mask = range.mask();
  for (size_t i = 0; i < last.size(); ++i) last.bytes[i] = static_cast<uint8_t>(last.bytes[i] | ~mask.bytes[i]);
  auto covered = [&](const common::net::IpAddr& ip) {
    return std::any_of(outer.begin(), outer.end(), [&](const auto& o) { return inside(o, ip); });
  };
  if (covered(range.addr)) --gone;
  if (covered(last)) --gone;
  return gone >= hosts ? 0 : hosts - gone;
}

common::Result<ScanOptions> checkScanOptions(const ScanFields& f, bool streamed) {
  ScanOptions o;
  for (uint32_t port : f.extraPorts) {
    if (port == 0 || port > 65535) return common::Error::parse("extra_ports", std::to_string(port));
    if (!scan_ports::isRuledPort(static_cast<uint16_t>(port))) o.extraPorts.push_back(static_cast<uint16_t>(port));
  }
  std::sort(o.extraPorts.begin(), o.extraPorts.end());
  o.extraPorts.erase(std::unique(o.extraPorts.begin(), o.extraPorts.end()), o.extraPorts.end());
  if (o.extraPorts.size() > kMaxExtraPorts) {
    return common::Error::parse("extra_ports", std::to_string(o.extraPorts.size()) + " ports");
  }
  for (const std::string& text : f.exclude) {
    auto p = exclusionOf(text);
    if (!p) return p.error();
    o.exclude.push_back(*p);
  }
  if (o.exclude.size() > kMaxExclusions) {
    return common::Error::parse("exclusion", std::to_string(o.exclude.size()) + " entries");
  }
  if (f.maxConnectsPerSecond < 0) {
    return common::Error::parse("max_connects_per_second", std::to_string(f.maxConnectsPerSecond));
  }
  o.maxConnectsPerSecond = f.maxConnectsPerSecond;
  if (streamed) {
    if (f.progressIntervalMs < 0) {
      return common::Error::parse("progress_interval_ms", std::to_string(f.progressIntervalMs));
    }
    if (f.progressIntervalMs > 0) {
      o.progressInterval = std::max(std::chrono::milliseconds(f.progressIntervalMs), kMinProgressInterval);
    }
  }
  return o;
}

}  // namespace velkor::scan
