#pragma once
// The host record: identity, uptime, distribution, kernel and virtualization.

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/linuxfacts.h"

namespace hostfacts::sysinfo {

using Host = common::linuxfacts::Host;

// The first step that fails ends the record with its error.
common::Result<Host> readHost();

struct Platform {
  std::string platform, family, version;
};
// The distribution from the release files under the /etc root.
Platform readPlatform();
// The family of a distribution identifier (debian for ubuntu, rhel for centos); empty if unknown.
std::string platformFamily(const std::string& platform);

}  // namespace hostfacts::sysinfo
