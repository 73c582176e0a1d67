#pragma once
// The memory record of /proc/meminfo, in bytes.

#include <cstdint>

#include "common/error.h"
#include "common/linuxfacts.h"

namespace hostfacts::sysinfo {

using Memory = common::linuxfacts::Memory;

// One reading of /proc/meminfo. Fails when the file cannot be read or a figure does not parse.
common::Result<Memory> readMemory();

}  // namespace hostfacts::sysinfo
