#pragma once
// The Linux inventory document: host, processors, partitions and their usage, network
// interfaces with the facts derived from each address, memory, and the errors met on the way.

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "hostfacts/sysinfo/cpu.h"
#include "hostfacts/sysinfo/disk.h"
#include "hostfacts/sysinfo/host.h"
#include "hostfacts/sysinfo/mem.h"
#include "hostfacts/sysinfo/net.h"

namespace hostfacts {

struct NetAddrExt {
  bool isLoopback = false;
  bool ipV6 = false;
  std::string ip;
  std::string netmask;
  std::optional<std::string> cidr;
};

struct NetAdapter {
  std::vector<NetAddrExt> addrExt;
  sysinfo::Interface iface;
};

struct LinuxHostFacts {
  std::optional<sysinfo::Host> os;
  std::optional<std::vector<sysinfo::CpuInfo>> processors;
  std::optional<std::vector<sysinfo::Partition>> disks;
  std::optional<std::vector<sysinfo::Usage>> disksUsage;
  std::optional<std::vector<NetAdapter>> networkAdapters;
  std::optional<sysinfo::Memory> memory;
  std::vector<common::Error> errors;
};

// Gathers every source in turn; a source that fails leaves its part empty and adds its error.
LinuxHostFacts retrieveLinuxHostFacts();

// The facts of each address/prefix text that parses; the errors of those that don't are added
// to errors.
std::vector<NetAddrExt> addressFacts(const std::vector<std::string>& addrs, std::vector<common::Error>& errors);

void writeJson(common::json::Writer& w, const LinuxHostFacts& facts);
// The memory record alone, as the inventory writes it.
void writeJson(common::json::Writer& w, const sysinfo::Memory& m);

}  // namespace hostfacts
