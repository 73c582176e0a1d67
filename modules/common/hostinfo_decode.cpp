// The reading side of the inventory, used by the agent only (the Windows probe build leaves it out,
// so the JSON library is needed on the agent's platform alone).
#include "common/hostinfo.h"
#include "common/json_read.h"

namespace common {

// The readers of this document's own types live beside them, where the generic readers find them.
using jsonread::At;
using jsonread::Json;

static void read(const Json& j, const At& at, DateTime& out) {
  if (j.is_null()) {
    out = DateTime{};
    return;
  }
  if (!j.is_string()) at.wrongType(j, "time");
  auto t = parseRfc3339(j.get<std::string>());
  if (!t) at.fail(t.error().message());
  out = *t;
}

static void read(const Json& j, const At& at, HostIp& out) {
  out = HostIp{};
  if (j.is_null()) return;
  jsonread::members(j, at, [&](const std::string& key, const Json& v) {
    using jsonread::equalFold;
    if (equalFold(key, "isLoopback")) read(v, at / "isLoopback", out.isLoopback);
    else if (equalFold(key, "ipV6")) read(v, at / "ipV6", out.ipV6);
    else if (equalFold(key, "ip")) read(v, at / "ip", out.ip);
    else if (equalFold(key, "netmask")) read(v, at / "netmask", out.netmask);
    else if (equalFold(key, "cidr")) read(v, at / "cidr", out.cidr);
  });
}

static void read(const Json& j, const At& at, EthernetAdapter& out) {
  out = EthernetAdapter{};
  if (j.is_null()) return;
  jsonread::members(j, at, [&](const std::string& key, const Json& v) {
    using jsonread::equalFold;
    if (equalFold(key, "adapterType")) read(v, at / "adapterType", out.adapterType);
    else if (equalFold(key, "description")) read(v, at / "description", out.description);
    else if (equalFold(key, "mACAddress")) read(v, at / "mACAddress", out.mACAddress);
    else if (equalFold(key, "manufacturer")) read(v, at / "manufacturer", out.manufacturer);
    else if (equalFold(key, "timeOfLastReset")) read(v, at / "timeOfLastReset", out.timeOfLastReset);
    else if (equalFold(key, "ips")) read(v, at / "ips", out.ips);
    else if (equalFold(key, "dnsHostName")) read(v, at / "dnsHostName", out.dnsHostName);
    else if (equalFold(key, "dnsDomain")) read(v, at / "dnsDomain", out.dnsDomain);
  });
}

Result<HostInfo> decodeHostInfo(std::string_view text) {
  constexpr std::string_view type = "HostInfo";
  auto doc = jsonread::parseObject(type, text);
  if (!doc) return doc.error();
  HostInfo info;
  const At at{type, ""};
  try {
    jsonread::members(*doc, at, [&](const std::string& key, const Json& v) {
      using jsonread::equalFold;
      if (equalFold(key, "os")) read(v, at / "os", info.os);
      else if (equalFold(key, "bios")) read(v, at / "bios", info.bios);
      else if (equalFold(key, "computer")) read(v, at / "computer", info.computer);
      else if (equalFold(key, "processors")) read(v, at / "processors", info.processors);
      else if (equalFold(key, "shares")) read(v, at / "shares", info.shares);
      else if (equalFold(key, "logicalDisks")) read(v, at / "logicalDisks", info.logicalDisks);
      else if (equalFold(key, "diskDrives")) read(v, at / "diskDrives", info.diskDrives);
      else if (equalFold(key, "diskPartitions")) read(v, at / "diskPartitions", info.diskPartitions);
      else if (equalFold(key, "ethernetAdapters")) read(v, at / "ethernetAdapters", info.ethernetAdapters);
      else if (equalFold(key, "errors")) read(v, at / "errors", info.errors);
    });
  } catch (const jsonread::DecodeError& e) {
    return Error::msg(e.message);
  }
  return info;
}

}  // namespace common
