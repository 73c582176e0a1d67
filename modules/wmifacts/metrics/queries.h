#pragma once
// The inventory steps: one WQL query each (two for the operating system and the adapters), with
// the row-count rules and the unit conversions the document needs.

#include <string>
#include <string_view>
#include <vector>

#include "common/hostinfo.h"
#include "wmifacts/metrics/wmi.h"

namespace wmifacts {

inline constexpr std::string_view kOsQuery =
    "SELECT Caption, OSLanguage, CSName, CSDVersion, InstallDate, LastBootUpTime, LocalDateTime, "
    "TotalVirtualMemorySize, TotalVisibleMemorySize, FreePhysicalMemory, FreeSpaceInPagingFiles, "
    "FreeVirtualMemory, WindowsDirectory, RegisteredUser, SerialNumber FROM Win32_OperatingSystem";
inline constexpr std::string_view kPhysicalMemoryQuery = "SELECT Capacity FROM Win32_PhysicalMemory";
inline constexpr std::string_view kBiosQuery = "SELECT Manufacturer, SMBIOSBIOSVersion FROM Win32_BIOS";
inline constexpr std::string_view kComputerQuery =
    "SELECT DomainRole, Domain, Manufacturer, Model, SystemType, UserName FROM Win32_ComputerSystem";
inline constexpr std::string_view kProcessorQuery =
    "SELECT Manufacturer, Name, CurrentClockSpeed, NumberOfCores, NumberOfLogicalProcessors FROM "
    "Win32_Processor";
inline constexpr std::string_view kShareQuery = "SELECT Caption, Name, Path FROM Win32_Share WHERE Type = '0'";
inline constexpr std::string_view kLogicalDiskQuery =
    "SELECT Description, FileSystem, FreeSpace, Name, Size FROM Win32_LogicalDisk";
inline constexpr std::string_view kDiskDriveQuery =
    "SELECT Caption, Description, InterfaceType, Name, Partitions, Size, Status FROM Win32_DiskDrive";
inline constexpr std::string_view kDiskPartitionQuery =
    "SELECT Caption, Description, Size FROM Win32_DiskPartition";
inline constexpr std::string_view kEthernetAdapterQuery =
    "SELECT InterfaceIndex, AdapterType, Description, MACAddress, Manufacturer, TimeOfLastReset "
    "FROM Win32_NetworkAdapter WHERE AdapterType = 'Ethernet 802.3'";
inline constexpr std::string_view kAdapterConfigQuery =
    "SELECT InterfaceIndex, DNSHostName, DNSDomain, IPAddress, IPSubnet FROM "
    "Win32_NetworkAdapterConfiguration";

struct QueryPhysicalMemoryResult {
  static constexpr std::string_view kType = "QueryPhysicalMemoryResult";
  static std::span<const common::Field<QueryPhysicalMemoryResult>> fields();
  uint64_t Capacity = 0;
};

struct QueryEthernetAdaptersResult {
  static constexpr std::string_view kType = "QueryEthernetAdaptersResult";
  static std::span<const common::Field<QueryEthernetAdaptersResult>> fields();
  uint32_t InterfaceIndex = 0;
  std::string AdapterType;
  std::string Description;
  std::string MACAddress;
  std::string Manufacturer;
  common::DateTime TimeOfLastReset;
};

struct QueryNetworkAdaptersConfigResult {
  static constexpr std::string_view kType = "QueryNetworkAdaptersConfigResult";
  static std::span<const common::Field<QueryNetworkAdaptersConfigResult>> fields();
  uint32_t InterfaceIndex = 0;
  std::string DNSHostName;
  std::string DNSDomain;
  common::TextList IPAddress;
  common::TextList IPSubnet;
};

template <class R>
using Rows = std::vector<std::unique_ptr<R>>;

common::Result<common::QueryOsResult> RetrieveOsInfo(const Connect* c);
common::Result<common::QueryBiosResult> retrieveBiosInfo(const Connect* c);
common::Result<common::QueryComputerResult> retrieveComputerInfo(const Connect* c);
common::Result<std::vector<common::QueryProcessorResult>> retrieveProcInfo(const Connect* c);
common::Result<std::vector<common::QueryShareResult>> retrieveShareInfo(const Connect* c);
common::Result<std::vector<common::QueryLogicalDiskResult>> RetrieveLogicalDisksInfo(const Connect* c);
common::Result<std::vector<common::QueryDiskDriveResult>> retrieveDiskDrivesInfo(const Connect* c);
common::Result<std::vector<common::QueryDiskPartitionsResult>> retrieveDiskPartitionsInfo(const Connect* c);
common::Result<Rows<QueryEthernetAdaptersResult>> retrieveEthernetAdaptersInfo(const Connect* c);
common::Result<Rows<QueryNetworkAdaptersConfigResult>> retrieveNetworkAdapterConfig(const Connect* c);
common::Result<std::vector<common::EthernetAdapter>> retrieveEthernetAdapters(const Connect* c);

// The address facts of one configuration: one entry per IPAddress text that reads as an address.
std::vector<common::HostIp> adapterIps(const QueryNetworkAdaptersConfigResult& config);

}  // namespace wmifacts
