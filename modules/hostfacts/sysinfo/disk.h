#pragma once
// Mounted device-backed partitions and the usage of a file system.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hostfacts::sysinfo {

struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
  std::string opts;
};

struct Usage {
  std::string path;
  std::string fstype;
  uint64_t total = 0, free = 0, used = 0;
  double usedPercent = 0;
  uint64_t inodesTotal = 0, inodesUsed = 0, inodesFree = 0;
  double inodesUsedPercent = 0;
};

// The mounts of process 1's mount table whose source is a device and whose type needs one, in
// mount-table order.
common::Result<std::vector<Partition>> partitions();

// The file-system statistics of path; a refused call is the bare error number.
common::Result<Usage> usage(const std::string& path);

// The mount table's octal escapes ("\040" for a space) decoded.
std::string unescapeMountPath(std::string_view s);

// The name of a file-system magic number; empty for an unknown one.
std::string_view fsTypeName(uint32_t magic);

}  // namespace hostfacts::sysinfo
