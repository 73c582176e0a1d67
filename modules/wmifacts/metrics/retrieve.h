#pragma once
// The host inventory: nine steps on one connection, each failure kept in the document.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/hostinfo.h"
#include "wmifacts/metrics/wmi.h"

namespace wmifacts {

struct WinStatus {
  std::optional<common::QueryOsResult> os;
  std::optional<common::QueryBiosResult> bios;
  std::optional<common::QueryComputerResult> computer;
  std::optional<std::vector<common::QueryProcessorResult>> processors;
  std::optional<std::vector<common::QueryShareResult>> shares;
  std::optional<std::vector<common::QueryLogicalDiskResult>> logicalDisks;
  std::optional<std::vector<common::QueryDiskDriveResult>> diskDrives;
  std::optional<std::vector<common::QueryDiskPartitionsResult>> diskPartitions;
  std::optional<std::vector<common::EthernetAdapter>> ethernetAdapters;
  std::map<std::string, std::string> errors;  // step name -> error text
};

WinStatus RetrieveWindowsStatus(const Connect* conn);
// The document form: "errors" holds "step: text" lines, [] when every step succeeded.
common::HostInfo hostInfoOf(WinStatus status);
// Never fails: a step that cannot run leaves its section null and a line in "errors".
common::HostInfo RetrieveHostInfos(const std::string& addr, const std::string& user, const std::string& password);

}  // namespace wmifacts
