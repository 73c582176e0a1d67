#pragma once
// The Windows host inventory: the records the probe fills from WMI rows and prints, and the agent
// decodes again. One definition for both sides, so widths, keys and null rules cannot drift apart.
//
// Query records name their members exactly as the WMI properties they hold; each has a field table
// (name, member) that drives the row mapping, the encoder and the decoder. The JSON key of a field
// is its name with the first letter in lower case ("OSLanguage" -> "oSLanguage").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/wintime.h"

namespace common {

using TextList = std::optional<std::vector<std::string>>;  // absent list = null

template <class R>
using FieldRef =
    std::variant<std::string R::*, uint16_t R::*, uint32_t R::*, uint64_t R::*, DateTime R::*, TextList R::*>;

template <class R>
struct Field {
  std::string_view name;  // the WMI property and record field name
  FieldRef<R> member;
};

// "OSLanguage" -> "oSLanguage".
std::string jsonKeyOf(std::string_view fieldName);

struct QueryOsResult {
  static constexpr std::string_view kType = "QueryOsResult";
  static std::span<const Field<QueryOsResult>> fields();
  std::string Caption;
  uint32_t OSLanguage = 0;
  std::string CSName;
  std::string CSDVersion;
  DateTime InstallDate;
  DateTime LastBootUpTime;
  DateTime LocalDateTime;
  uint64_t TotalVirtualMemorySize = 0;  // bytes in the document (WMI: KiB)
  uint64_t TotalVisibleMemorySize = 0;
  uint64_t FreePhysicalMemory = 0;
  uint64_t FreeSpaceInPagingFiles = 0;
  uint64_t FreeVirtualMemory = 0;
  std::string WindowsDirectory;
  std::string RegisteredUser;
  std::string SerialNumber;
};

struct QueryBiosResult {
  static constexpr std::string_view kType = "QueryBiosResult";
  static std::span<const Field<QueryBiosResult>> fields();
  std::string Manufacturer;
  std::string SMBIOSBIOSVersion;
};

struct QueryComputerResult {
  static constexpr std::string_view kType = "QueryComputerResult";
  static std::span<const Field<QueryComputerResult>> fields();
  uint16_t DomainRole = 0;
  std::string Domain;
  std::string Manufacturer;
  std::string Model;
  std::string SystemType;
  std::string UserName;
};

struct QueryProcessorResult {
  static constexpr std::string_view kType = "QueryProcessorResult";
  static std::span<const Field<QueryProcessorResult>> fields();
  std::string Manufacturer;
  std::string Name;
  uint32_t CurrentClockSpeed = 0;
  uint32_t NumberOfCores = 0;
  uint32_t NumberOfLogicalProcessors = 0;
};

struct QueryShareResult {
  static constexpr std::string_view kType = "QueryShareResult";
  static std::span<const Field<QueryShareResult>> fields();
  std::string Caption;
  std::string Name;
  std::string Path;
};

struct QueryLogicalDiskResult {
  static constexpr std::string_view kType = "QueryLogicalDiskResult";
  static std::span<const Field<QueryLogicalDiskResult>> fields();
  std::string Description;
  std::string FileSystem;
  uint64_t FreeSpace = 0;
  std::string Name;
  std::string Size;  // decimal text as WMI gives it; empty without a medium
};

struct QueryDiskDriveResult {
  static constexpr std::string_view kType = "QueryDiskDriveResult";
  static std::span<const Field<QueryDiskDriveResult>> fields();
  std::string Caption;
  std::string Description;
  std::string InterfaceType;
  std::string Name;
  uint32_t Partitions = 0;
  uint64_t Size = 0;
  std::string Status;
};

struct QueryDiskPartitionsResult {
  static constexpr std::string_view kType = "QueryDiskPartitionsResult";
  static std::span<const Field<QueryDiskPartitionsResult>> fields();
  std::string Caption;
  std::string Description;
  uint64_t Size = 0;
};

struct HostIp {
  bool isLoopback = false;
  bool ipV6 = false;
  std::string ip;
  std::optional<std::string> netmask;
  std::optional<std::string> cidr;
};

struct EthernetAdapter {
  std::string adapterType;
  std::string description;
  std::string mACAddress;
  std::string manufacturer;
  DateTime timeOfLastReset;
  std::vector<HostIp> ips;  // never null
  std::string dnsHostName;
  std::string dnsDomain;
};

struct HostInfo {
  std::optional<QueryOsResult> os;
  std::optional<QueryBiosResult> bios;
  std::optional<QueryComputerResult> computer;
  std::optional<std::vector<QueryProcessorResult>> processors;
  std::optional<std::vector<QueryShareResult>> shares;
  std::optional<std::vector<QueryLogicalDiskResult>> logicalDisks;
  std::optional<std::vector<QueryDiskDriveResult>> diskDrives;
  std::optional<std::vector<QueryDiskPartitionsResult>> diskPartitions;
  std::optional<std::vector<EthernetAdapter>> ethernetAdapters;
  // "networkProfiles" is always written null: nothing collects it, and a decoder ignores it.
  std::vector<std::string> errors;  // never null
};

// Compact JSON, keys in declaration order, times in RFC 3339 (zero time 0001-01-01T00:00:00Z).
std::string encodeHostInfo(const HostInfo& info);

// Reads a document written by encodeHostInfo (or by anything using the same keys): keys match
// regardless of letter case, unknown keys are ignored, null leaves a section absent or a field at
// its zero value. A malformed document or a value of the wrong type is an error.
// Not available in the Windows build (the probe only writes).
Result<HostInfo> decodeHostInfo(std::string_view text);

}  // namespace common
