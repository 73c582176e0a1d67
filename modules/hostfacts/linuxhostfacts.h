#pragma once
// The Linux inventory document: host, processors, partitions and their usage, network
// interfaces with the facts derived from each address, memory, and the errors met on the way.

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/linuxfacts.h"
#include "hostfacts/sysinfo/cpu.h"
#include "hostfacts/sysinfo/disk.h"
#include "hostfacts/sysinfo/host.h"
#include "hostfacts/sysinfo/mem.h"
#include "hostfacts/sysinfo/net.h"

namespace hostfacts {

using common::linuxfacts::LinuxHostFacts;
using common::linuxfacts::NetAdapter;
using common::linuxfacts::NetAddrExt;
using common::linuxfacts::writeJson;

// Gathers every source in turn; a source that fails leaves its part empty and adds its error.
LinuxHostFacts retrieveLinuxHostFacts();

// The same document with only the partitions, their usage and the memory read (the other sections
// null): what a metrics scrape needs, without the cost of the rest.
LinuxHostFacts retrieveLinuxStorageFacts();

// The facts of each address/prefix text that parses; the errors of those that don't are added
// to errors.
std::vector<NetAddrExt> addressFacts(const std::vector<std::string>& addrs, std::vector<common::Error>& errors);

}  // namespace hostfacts
