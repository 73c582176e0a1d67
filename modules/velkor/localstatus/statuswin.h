#pragma once
// The inventory of the agent's own machine, asked of the probe, and the envelope it travels in.

#include <chrono>
#include <optional>
#include <string>

#include "velkor/metrics/winmetrics.h"
#include "common/hostinfo.h"
#include "common/linuxfacts.h"

namespace velkor::localstatus {

// The reply of the local inventory question: the agent's own host in the place of its type, the
// others null. "OsxStatus" is always null: no build of the agent runs on macOS.
struct LocalHostInfo {
  std::optional<common::HostInfo> WinStatus;
  std::optional<common::linuxfacts::LinuxHostFacts> LinuxStatus;
};

// The Windows probe's inventory of this machine. Never fails: when the probe fails or prints no
// inventory, the inventory has every section null and the failure's message as its one error.
asio::awaitable<common::HostInfo> RetrieveLocalHostInfos(
    std::chrono::steady_clock::duration deadline = metrics::kProbeDeadline);

// The inventory of the agent's own host by its own probe, in the place of the build's host type;
// never fails, in the same way.
asio::awaitable<LocalHostInfo> RetrieveOwnHostInfo(
    std::chrono::steady_clock::duration deadline = metrics::kProbeDeadline);

// {"WinStatus":...,"LinuxStatus":...,"OsxStatus":null}, compact, no line feed at the end.
std::string encodeLocalHostInfo(const LocalHostInfo& info);

}  // namespace velkor::localstatus
