#pragma once
// Strict decimal numbers of the kernel's files. A failure names the parser, the text and the
// reason, as the inventory's "errors" entries show it.

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace hostfacts::sysinfo {

common::Result<uint64_t> parseUint(std::string_view text);
// A signed 32-bit whole number (the processor numbers, stepping, cache size).
common::Result<int32_t> parseInt(std::string_view text);
common::Result<double> parseFloat(std::string_view text);

}  // namespace hostfacts::sysinfo
