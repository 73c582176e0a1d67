#pragma once
// The host record: identity, uptime, distribution, kernel and virtualization.

#include <cstdint>
#include <string>

#include "common/error.h"

namespace hostfacts::sysinfo {

struct Host {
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
