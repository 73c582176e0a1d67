#pragma once
// The memory record of /proc/meminfo, in bytes.

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/linuxfacts.h"

namespace hostfacts::sysinfo {

using Memory = common::linuxfacts::Memory;

// The record of a /proc/meminfo text; fails when a figure, or a sum of them, does not fit. Only a
// text without MemAvailable asks lowWatermarks, the memory in bytes that the kernel keeps back,
// for its estimate. source names the text in errors.
common::Result<Memory> parseMemory(std::string_view meminfo, std::string_view source,
                                   const std::function<uint64_t()>& lowWatermarks);
// The sum of the zones' "low" watermarks of a /proc/zoneinfo text, in pages.
uint64_t parseLowWatermarkPages(std::string_view zoneinfo);

// One reading of the host's /proc/meminfo (and /proc/zoneinfo when the estimate needs it). Fails
// too when the file cannot be read.
common::Result<Memory> readMemory();

}  // namespace hostfacts::sysinfo
