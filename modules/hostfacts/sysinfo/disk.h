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
