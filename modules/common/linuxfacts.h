#pragma once
// The Linux host inventory: the records the Linux probe fills from /proc, /sys and /etc and prints,
// and the agent decodes again. One definition for both sides, so keys, widths and null rules
// cannot drift apart.
//
// Flat records have a field table (JSON key, member) that drives both the encoder and the decoder;
// the members are named exactly as their keys.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace common::linuxfacts {

using TextList = std::optional<std::vector<std::string>>;  // absent list = null

template <class R>
using FieldRef = std::variant<std::string R::*, bool R::*, int32_t R::*, uint64_t R::*, double R::*, TextList R::*,
                              std::optional<std::string> R::*>;

template <class R>
struct Field {
  std::string_view name;  // the JSON key
  FieldRef<R> member;
};

struct Host {
  static std::span<const Field<Host>> fields();
  std::string hostname;
  uint64_t uptime = 0;
  uint64_t bootTime = 0;
  uint64_t procs = 0;
  std::string os = "linux";
  std::string platform;
  std::string platformFamily;
  std::string platformVersion;
  std::string kernelVersion;
  std::string kernelArch;
  std::string virtualizationSystem;
  std::string virtualizationRole;
  std::string hostid;
};

// One logical processor of /proc/cpuinfo.
struct CpuInfo {
  static std::span<const Field<CpuInfo>> fields();
  int32_t cpu = 0;
  std::string vendorId;
  std::string family;
  std::string model;
  int32_t stepping = 0;
  std::string physicalId;
  std::string coreId;
  int32_t cores = 1;
  std::string modelName;
  double mhz = 0;
  int32_t cacheSize = 0;
  TextList flags;
  std::string microcode;
};

struct Partition {
  static std::span<const Field<Partition>> fields();
  std::string device;
  std::string mountpoint;
  std::string fstype;
  std::string opts;
};

struct Usage {
  static std::span<const Field<Usage>> fields();
  std::string path;
  std::string fstype;
  uint64_t total = 0, free = 0, used = 0;
  double usedPercent = 0;
  uint64_t inodesTotal = 0, inodesUsed = 0, inodesFree = 0;
  double inodesUsedPercent = 0;
};

// The figures of /proc/meminfo, in bytes (the huge page counts in pages).
struct Memory {
  static std::span<const Field<Memory>> fields();
  uint64_t total = 0, available = 0, used = 0;
  double usedPercent = 0;
  uint64_t free = 0, active = 0, inactive = 0, wired = 0, laundry = 0;
  uint64_t buffers = 0, cached = 0, writeback = 0, dirty = 0, writebacktmp = 0, shared = 0;
  uint64_t slab = 0, sreclaimable = 0, sunreclaim = 0, pagetables = 0, swapcached = 0;
  uint64_t commitlimit = 0, committedas = 0, hightotal = 0, highfree = 0, lowtotal = 0;
  uint64_t lowfree = 0, swaptotal = 0, swapfree = 0, mapped = 0, vmalloctotal = 0;
  uint64_t vmallocused = 0, vmallocchunk = 0, hugepagestotal = 0, hugepagesfree = 0;
  uint64_t hugepagesize = 0;
};

// A network interface of the kernel.
struct Interface {
  // Every key but "addrs", which is written as a list of {"addr": text}.
  static std::span<const Field<Interface>> fields();
  int32_t index = 0;
  int32_t mtu = 0;
  std::string name;
  std::string hardwareaddr;
  TextList flags;  // null when no flag is set
  // address/prefix-length texts; null when the addresses could not be read.
  std::optional<std::vector<std::string>> addrs;
};

struct NetAddrExt {
  static std::span<const Field<NetAddrExt>> fields();
  bool isLoopback = false;
  bool ipV6 = false;
  std::string ip;
  std::string netmask;
  std::optional<std::string> cidr;
};

// "addrExt" followed by the interface's own keys, at the same level.
struct NetAdapter {
  std::vector<NetAddrExt> addrExt;
  Interface iface;
};

struct LinuxHostFacts {
  std::optional<Host> os;
  std::optional<std::vector<CpuInfo>> processors;
  std::optional<std::vector<Partition>> disks;
  std::optional<std::vector<Usage>> disksUsage;
  std::optional<std::vector<NetAdapter>> networkAdapters;
  std::optional<Memory> memory;
  std::vector<Error> errors;  // each written as its JSON form; never null
};

// Compact JSON, keys in declaration order. A float that is not a number leaves the writer with an
// error (the memory figures of a machine whose /proc/meminfo cannot be read).
void writeJson(json::Writer& w, const LinuxHostFacts& facts);

// Reads a document written by writeJson (or by anything using the same keys): keys match
// regardless of letter case, unknown keys are ignored, null leaves a section absent or a field at
// its zero value. The entries of "errors" keep their JSON values as written. A malformed document
// or a value of the wrong type or width is an error. Not available in the Windows build.
Result<LinuxHostFacts> decodeLinuxHostFacts(std::string_view text);

}  // namespace common::linuxfacts
