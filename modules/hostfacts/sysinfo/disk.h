#pragma once
// Mounted device-backed partitions and the usage of a file system.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/linuxfacts.h"

namespace hostfacts::sysinfo {

using Partition = common::linuxfacts::Partition;
using Usage = common::linuxfacts::Usage;

// The file-system types of a /proc/filesystems text that need a block device.
std::vector<std::string> parseDeviceFsTypes(std::string_view filesystems);

// A mount as the table names it: the device's name is resolved from the device numbers.
struct Mount {
  Partition partition;
  std::string majorMinor;
};
// The mounts of a mountinfo text whose source is a device and whose type is one of deviceFsTypes,
// in mount-table order; a line that is no mount fails it all. source names the text in errors.
common::Result<std::vector<Mount>> parseMountInfo(std::string_view mountinfo, std::string_view source,
                                                  const std::vector<std::string>& deviceFsTypes);

// The same of process 1's mount table, with the device nodes that /dev/mapper and /dev/root stand
// for.
common::Result<std::vector<Partition>> partitions();

// The file-system statistics of path; a refused call is the bare error number.
common::Result<Usage> usage(const std::string& path);

// The mount table's octal escapes ("\040" for a space) decoded.
std::string unescapeMountPath(std::string_view s);

// The name of a file-system magic number; empty for an unknown one.
std::string_view fsTypeName(uint32_t magic);

}  // namespace hostfacts::sysinfo
