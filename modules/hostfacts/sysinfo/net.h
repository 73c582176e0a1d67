#pragma once
// The network interfaces of the kernel, with their flags and addresses.

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/linuxfacts.h"

namespace hostfacts::sysinfo {

using Interface = common::linuxfacts::Interface;

// In the kernel's interface order. Fails only when the interfaces cannot be listed.
common::Result<std::vector<Interface>> interfaces();

}  // namespace hostfacts::sysinfo
