#pragma once
// The host record: identity, uptime, distribution, kernel and virtualization.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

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
// The parts of the record that one file's text tells.
// Whole seconds from a /proc/uptime text: 0 below zero, the largest figure past 64 bits.
common::Result<uint64_t> parseUptime(std::string_view uptime);
// The btime of a /proc/stat text; source names the text in errors.
common::Result<uint64_t> parseBootTime(std::string_view stat, std::string_view source);
// KEY=value lines of os-release and lsb-release, quotes removed; the first of a key wins.
using KeyValues = std::map<std::string, std::string, std::less<>>;
KeyValues parseKeyValues(std::string_view text);
// "CentOS Linux release 7.9.2009 (Core)" -> "7.9.2009"; empty without " release ".
std::string parseReleaseNumber(std::string_view line);
// "Slackware 15.0" -> "15.0".
std::string parseSlackwareVersion(std::string_view line);
// The platform (suse or opensuse) and VERSION of a SuSE-release text.
Platform parseSuseRelease(std::string_view text);
// A machine id of 32 hexadecimal digits as a UUID in lower case; empty for any other text.
std::string machineIdAsUuid(std::string_view id);

// The family of a distribution identifier (debian for ubuntu, rhel for centos); empty if unknown.
std::string platformFamily(const std::string& platform);

}  // namespace hostfacts::sysinfo
