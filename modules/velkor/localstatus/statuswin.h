#pragma once
// The inventory of the agent's own machine, asked of the probe, and the envelope it travels in.

#include <string>

#include <asio/awaitable.hpp>  // after the standard headers: see platform/process.h

#include "common/hostinfo.h"

namespace velkor::localstatus {

// The reply of the local inventory question. Its "LinuxStatus" and "OsxStatus" places are always
// null: this agent reports a Windows machine only.
struct LocalHostInfo {
  common::HostInfo WinStatus;
};

// Never fails: when the probe fails or prints no inventory, the inventory has every section null
// and the failure's message as its one error.
asio::awaitable<common::HostInfo> RetrieveLocalHostInfos();

// {"WinStatus":{...},"LinuxStatus":null,"OsxStatus":null}, compact, no line feed at the end.
std::string encodeLocalHostInfo(const LocalHostInfo& info);

}  // namespace velkor::localstatus
