#pragma once
// The network interfaces of the kernel, with their flags and addresses.

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace hostfacts::sysinfo {

struct Interface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::string hardwareaddr;
  // Null when no flag is set.
  std::optional<std::vector<std::string>> flags;
  // address/prefix-length texts; null when the addresses could not be read.
  std::optional<std::vector<std::string>> addrs;
};

// In the kernel's interface order. Fails only when the interfaces cannot be listed.
common::Result<std::vector<Interface>> interfaces();

}  // namespace hostfacts::sysinfo
