#pragma once
// Where the probe reads the system from: /proc, /sys, /etc and /dev, or the directories named by
// HOST_PROC, HOST_SYS, HOST_ETC and HOST_DEV (so the probe can look at a host from a container,
// or at a fake tree in tests).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/numbers.h"

namespace hostfacts::sysinfo {

// The path of rel (such as "meminfo" or "1/mountinfo") under each root.
std::string hostProc(std::string_view rel = "");
std::string hostSys(std::string_view rel = "");
std::string hostEtc(std::string_view rel = "");
std::string hostDev(std::string_view rel = "");

// The most of one file that is read.
inline constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;

// The whole content of a regular file of at most kMaxFileBytes; a failure is
// {"Op":"open"|"read","Path":...,"Err":...} (any other kind of file fails to open with EINVAL, a
// longer one to read with EFBIG).
common::Result<std::string> readFile(const std::string& path);
// The first line of a file, trimmed.
common::Result<std::string> readFirstLine(const std::string& path);
// The first line of a text, trimmed.
std::string_view firstLine(std::string_view text);

// The figures of the kernel's tables are decimal; the kernel writes no '+', but "+5" is still a number.
inline constexpr common::NumberSyntax kTableNumbers{.plusSign = true};

// Whitespace-separated fields, as the kernel's tables are laid out.
std::vector<std::string_view> fields(std::string_view line);

}  // namespace hostfacts::sysinfo
