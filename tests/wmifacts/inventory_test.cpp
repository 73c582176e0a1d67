// The inventory steps and the document, against fixture rows.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/hostinfo.h"
#include "fake_wmi.h"
#include "wmifacts/metrics/queries.h"
#include "wmifacts/metrics/retrieve.h"

namespace {

using namespace wmitest;
using namespace wmifacts;

Row osRow() {
  return {{"Caption", text("Microsoft Windows 11 Pro")},
          {"OSLanguage", i32(1033)},
          {"CSName", text("DESK-01")},
          {"CSDVersion", null()},
          {"InstallDate", text("20230301101500.000000+060")},
          {"LastBootUpTime", text("20240102081530.500000-300")},
          {"LocalDateTime", null()},
          {"TotalVirtualMemorySize", text("20000000")},
          {"TotalVisibleMemorySize", text("16000000")},
          {"FreePhysicalMemory", text("8000000")},
          {"FreeSpaceInPagingFiles", text("3")},
          {"FreeVirtualMemory", text("4")},
          {"WindowsDirectory", text("C:\\Windows")},
          {"RegisteredUser", text("a<b>&c")},
          {"SerialNumber", text("00330-1")}};
}

Row configRow(uint32_t index, std::vector<std::string> ips, std::vector<std::string> subnets) {
  return {{"InterfaceIndex", i32(static_cast<int32_t>(index))},
          {"DNSHostName", text("desk-01")},
          {"DNSDomain", null()},
          {"IPAddress", ips.empty() ? null() : texts(ips)},
          {"IPSubnet", subnets.empty() ? null() : texts(subnets)}};
}

Row adapterRow(uint32_t index, std::string description) {
  return {{"InterfaceIndex", i32(static_cast<int32_t>(index))},
          {"AdapterType", text("Ethernet 802.3")},
          {"Description", text(description)},
          {"MACAddress", text("00:11:22:33:44:55")},
          {"Manufacturer", text("Intel")},
          {"TimeOfLastReset", null()}};
}

// A host whose every query answers.
void healthy(FakeWmi& w) {
  w.rows(kOsQuery, {osRow()});
  w.rows(kPhysicalMemoryQuery, {{{"Capacity", text("8589934592")}}, {{"Capacity", text("8589934592")}}});
  w.rows(kBiosQuery, {{{"Manufacturer", text("ACME")}, {"SMBIOSBIOSVersion", text("1.2")}}});
  w.rows(kComputerQuery, {{{"DomainRole", u16(1)},
                           {"Domain", text("corp.example")},
                           {"Manufacturer", text("ACME")},
                           {"Model", text("M1")},
                           {"SystemType", text("x64-based PC")},
                           {"UserName", text("CORP\\bob")}}});
  w.rows(kProcessorQuery, {{{"Manufacturer", text("GenuineIntel")},
                            {"Name", text("Core")},
                            {"CurrentClockSpeed", i32(3000)},
                            {"NumberOfCores", i32(8)},
                            {"NumberOfLogicalProcessors", i32(16)}}});
  w.rows(kShareQuery, {});
  w.rows(kLogicalDiskQuery, {{{"Description", text("Local Fixed Disk")},
                              {"FileSystem", text("NTFS")},
                              {"FreeSpace", text("107374182400")},
                              {"Name", text("C:")},
                              {"Size", text("512110190592")}},
                             {{"Description", text("Removable Disk")},
                              {"FileSystem", null()},
                              {"FreeSpace", null()},
                              {"Name", text("E:")},
                              {"Size", null()}}});
  w.rows(kDiskDriveQuery, {{{"Caption", text("NVMe")},
                            {"Description", text("Disk drive")},
                            {"InterfaceType", text("SCSI")},
                            {"Name", text("\\\\.\\PHYSICALDRIVE0")},
                            {"Partitions", i32(3)},
                            {"Size", text("512105932800")},
                            {"Status", text("OK")}}});
  w.rows(kDiskPartitionQuery, {{{"Caption", text("Disk #0, Partition #0")},
                                {"Description", text("GPT: System")},
                                {"Size", text("104857600")}}});
  w.rows(kEthernetAdapterQuery, {adapterRow(7, "Intel(R) Ethernet")});
  w.rows(kAdapterConfigQuery,
         {configRow(7, {"192.168.10.23", "fe80::1c2d:3e4f:5a6b:7c8d"}, {"255.255.255.0", "64"})});
}

TEST(Inventory, HealthyHostGivesTheWholeDocument) {
  FakeWmi wmi;
  healthy(wmi);
  auto c = local(wmi);
  std::string doc = common::encodeHostInfo(hostInfoOf(RetrieveWindowsStatus(&c)));
  EXPECT_EQ(doc,
            R"({"os":{"caption":"Microsoft Windows 11 Pro","oSLanguage":1033,"cSName":"DESK-01","cSDVersion":"",)"
            R"("installDate":"2023-03-01T10:15:00+01:00","lastBootUpTime":"2024-01-02T08:15:30.5-05:00",)"
            R"("localDateTime":"0001-01-01T00:00:00Z","totalVirtualMemorySize":20480000000,)"
            R"("totalVisibleMemorySize":17179869184,"freePhysicalMemory":8192000000,"freeSpaceInPagingFiles":3072,)"
            R"("freeVirtualMemory":4096,"windowsDirectory":"C:\\Windows","registeredUser":"a\u003cb\u003e\u0026c",)"
            R"("serialNumber":"00330-1"},"bios":{"manufacturer":"ACME","sMBIOSBIOSVersion":"1.2"},)"
            R"("computer":{"domainRole":1,"domain":"corp.example","manufacturer":"ACME","model":"M1",)"
            R"("systemType":"x64-based PC","userName":"CORP\\bob"},"processors":[{"manufacturer":"GenuineIntel",)"
            R"("name":"Core","currentClockSpeed":3000,"numberOfCores":8,"numberOfLogicalProcessors":16}],)"
            R"("shares":[],"logicalDisks":[{"description":"Local Fixed Disk","fileSystem":"NTFS",)"
            R"("freeSpace":107374182400,"name":"C:","size":"512110190592"},{"description":"Removable Disk",)"
            R"("fileSystem":"","freeSpace":0,"name":"E:","size":""}],"diskDrives":[{"caption":"NVMe",)"
            R"("description":"Disk drive","interfaceType":"SCSI","name":"\\\\.\\PHYSICALDRIVE0","partitions":3,)"
            R"("size":512105932800,"status":"OK"}],"diskPartitions":[{"caption":"Disk #0, Partition #0",)"
            R"("description":"GPT: System","size":104857600}],"ethernetAdapters":[{"adapterType":"Ethernet 802.3",)"
            R"("description":"Intel(R) Ethernet","mACAddress":"00:11:22:33:44:55","manufacturer":"Intel",)"
            R"("timeOfLastReset":"0001-01-01T00:00:00Z","ips":[{"isLoopback":false,"ipV6":false,)"
            R"("ip":"192.168.10.23","netmask":"255.255.255.0","cidr":"192.168.10.0/24"},{"isLoopback":false,)"
            R"("ipV6":true,"ip":"fe80::1c2d:3e4f:5a6b:7c8d","netmask":"64","cidr":"fe80::/64"}],)"
            R"("dnsHostName":"desk-01","dnsDomain":""}],"networkProfiles":null,"errors":[]})");
  // Eleven connections: one per query.
  EXPECT_EQ(wmi.queries.size(), 11u);
}

TEST(Inventory, HostWithoutCredentialsFailsEveryStepAlike) {
  std::string doc = common::encodeHostInfo(RetrieveHostInfos("server1", "", ""));
  auto info = common::decodeHostInfo(doc);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_FALSE(info->os || info->bios || info->computer || info->processors || info->shares || info->logicalDisks ||
               info->diskDrives || info->diskPartitions || info->ethernetAdapters);
  std::vector<std::string> errors = info->errors;
  std::sort(errors.begin(), errors.end());
  std::vector<std::string> want;
  for (const char* step : {"RetrieveLogicalDisksInfo", "retrieveBiosInfo", "retrieveComputerInfo",
                           "retrieveDiskDrivesInfo", "retrieveDiskPartitionsInfo", "retrieveEthernetAdapters",
                           "retrieveOsInfo", "retrieveProcInfo", "retrieveShareInfo"})
    want.push_back(std::string(step) + ": invalid connection arguments");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(errors, want);
  EXPECT_NE(doc.find(R"("networkProfiles":null,"errors":[)"), std::string::npos);
}

TEST(Inventory, FailedStepLeavesItsSectionNullAndTheOthersRun) {
  FakeWmi wmi;
  healthy(wmi);
  Row second = {{"Manufacturer", text("Other")}, {"SMBIOSBIOSVersion", text("9")}};
  wmi.rows(kBiosQuery, {{{"Manufacturer", text("ACME")}, {"SMBIOSBIOSVersion", text("1.2")}}, second});
  wmi.fail(kProcessorQuery, "Access is denied. (denied)");
  auto c = local(wmi);
  auto info = hostInfoOf(RetrieveWindowsStatus(&c));
  EXPECT_FALSE(info.bios);
  EXPECT_FALSE(info.processors);
  EXPECT_TRUE(info.os && info.computer && info.ethernetAdapters);
  std::vector<std::string> errors = info.errors;
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"retrieveBiosInfo: QueryBiosResult: invalid result length",
                                              "retrieveProcInfo: Access is denied. (denied)"}));
}

TEST(OsStep, MemoryModulesOrTheSystemsOwnFigure) {
  FakeWmi wmi;
  wmi.rows(kOsQuery, {osRow()});
  auto c = local(wmi);

  wmi.rows(kPhysicalMemoryQuery, {{{"Capacity", text("4294967296")}}, {{"Capacity", null()}}});
  auto os = RetrieveOsInfo(&c);
  ASSERT_TRUE(os.ok());
  EXPECT_EQ(os->TotalVisibleMemorySize, 4294967296u);
  EXPECT_EQ(os->FreePhysicalMemory, uint64_t{8000000} * 1024);

  for (bool fails : {false, true}) {
    if (fails) wmi.fail(kPhysicalMemoryQuery, "Not found");
    else wmi.rows(kPhysicalMemoryQuery, {});
    os = RetrieveOsInfo(&c);
    ASSERT_TRUE(os.ok()) << "the module query never fails the step";
    EXPECT_EQ(os->TotalVisibleMemorySize, uint64_t{16000000} * 1024);
  }
}

TEST(OsStep, NeedsExactlyOneRow) {
  FakeWmi wmi;
  auto c = local(wmi);
  for (size_t n : {0, 2}) {
    wmi.rows(kOsQuery, std::vector<Row>(n, osRow()));
    auto os = RetrieveOsInfo(&c);
    ASSERT_FALSE(os.ok());
    EXPECT_EQ(os.error().message(), "QueryOsResult: invalid result length");
  }
  EXPECT_EQ(wmi.count(kPhysicalMemoryQuery), 0);
}

TEST(Adapters, NoEthernetAdapterSkipsTheConfigurationQuery) {
  FakeWmi wmi;
  wmi.rows(kEthernetAdapterQuery, {});
  auto c = local(wmi);
  auto a = retrieveEthernetAdapters(&c);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->empty());
  EXPECT_EQ(wmi.count(kAdapterConfigQuery), 0);
}

TEST(Adapters, JoinOnInterfaceIndexFirstConfigurationWins) {
  FakeWmi wmi;
  wmi.rows(kEthernetAdapterQuery,
           {adapterRow(1, "no config"), adapterRow(2, "two configs"), adapterRow(3, "no addresses")});
  Row first = configRow(2, {"10.1.2.3"}, {"255.255.0.0"});
  Row second = configRow(2, {"10.9.9.9"}, {"255.0.0.0"});
  second["DNSHostName"] = text("other");
  wmi.rows(kAdapterConfigQuery, {configRow(5, {"10.0.0.1"}, {"255.0.0.0"}), first, second, configRow(3, {}, {})});
  auto c = local(wmi);
  auto a = retrieveEthernetAdapters(&c);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].description, "two configs");
  EXPECT_EQ((*a)[0].dnsHostName, "desk-01");
  ASSERT_EQ((*a)[0].ips.size(), 1u);
  EXPECT_EQ((*a)[0].ips[0].cidr, "10.1.0.0/16");
  EXPECT_EQ((*a)[1].description, "no addresses");
  EXPECT_TRUE((*a)[1].ips.empty());
}

TEST(Adapters, ConfigurationFailureFailsTheStep) {
  FakeWmi wmi;
  wmi.rows(kEthernetAdapterQuery, {adapterRow(1, "x")});
  wmi.fail(kAdapterConfigQuery, "Generic failure");
  auto c = local(wmi);
  auto a = retrieveEthernetAdapters(&c);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "Generic failure");
}

struct IpCase {
  std::string ip;
  std::optional<std::string> subnet;  // absent: no IPSubnet entry at that position
  bool loopback, v6;
  std::optional<std::string> netmask, cidr;
};

class AddressTest : public ::testing::TestWithParam<IpCase> {};

TEST_P(AddressTest, AddressFacts) {
  const auto& p = GetParam();
  QueryNetworkAdaptersConfigResult cfg;
  // The address under test comes second, so its subnet entry must be found by position.
  cfg.IPAddress = std::vector<std::string>{"10.0.0.1", p.ip};
  cfg.IPSubnet = std::vector<std::string>{"255.0.0.0"};
  if (p.subnet) cfg.IPSubnet->push_back(*p.subnet);
  auto ips = adapterIps(cfg);
  ASSERT_EQ(ips.size(), 2u);
  const auto& ip = ips[1];
  EXPECT_EQ(ip.ip, p.ip);
  EXPECT_EQ(ip.isLoopback, p.loopback);
  EXPECT_EQ(ip.ipV6, p.v6);
  EXPECT_EQ(ip.netmask, p.netmask);
  EXPECT_EQ(ip.cidr, p.cidr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressTest,
    ::testing::Values(IpCase{"192.168.10.23", "255.255.255.0", false, false, "255.255.255.0", "192.168.10.0/24"},
                      IpCase{"192.168.10.23", "255.0.255.0", false, false, "255.0.255.0", "0.0.0.0/0"},
                      IpCase{"fe80::1c2d:3e4f:5a6b:7c8d", "64", false, true, "64", "fe80::/64"},
                      IpCase{"127.0.0.1", "255.0.0.0", true, false, "255.0.0.0", "127.0.0.0/8"},
                      IpCase{"::1", "128", true, true, "128", "::1/128"},
                      IpCase{"::ffff:192.168.1.9", std::nullopt, false, false, std::nullopt, std::nullopt},
                      IpCase{"192.168.10.23", std::nullopt, false, false, std::nullopt, std::nullopt},
                      IpCase{"192.168.10.23", "64", false, false, std::nullopt, std::nullopt},
                      IpCase{"fe80::1", "255.255.255.0", false, true, std::nullopt, std::nullopt},
                      IpCase{"fe80::1", "129", false, true, "129", std::nullopt}));

TEST(Addresses, TextsThatAreNoAddressAreSkipped) {
  QueryNetworkAdaptersConfigResult cfg;
  cfg.IPAddress = std::vector<std::string>{"fe80::1%12", "not-an-ip", "10.0.0.1"};
  cfg.IPSubnet = std::vector<std::string>{"64", "255.0.0.0", "255.0.0.0"};
  auto ips = adapterIps(cfg);
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[0].ip, "10.0.0.1");
  EXPECT_EQ(ips[0].cidr, "10.0.0.0/8");  // its entry is found by its own position
}

}  // namespace
