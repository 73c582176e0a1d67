// The inventory document read back as the agent reads it.
#include <gtest/gtest.h>

#include "common/hostinfo.h"

namespace {

using namespace common;

DateTime at(int y, int mo, int d, int h, int mi, int s, int nanos, int offset) {
  DateTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
  t.nanos = nanos, t.offsetMinutes = offset;
  return t;
}

HostInfo sample() {
  HostInfo h;
  QueryOsResult os;
  os.Caption = "Windows \"Server\" <2022>";
  os.OSLanguage = 4294967295u;
  os.InstallDate = at(2023, 3, 1, 10, 15, 0, 500000000, 60);
  os.LastBootUpTime = at(2024, 1, 2, 8, 15, 30, 1000, -300);
  os.TotalVisibleMemorySize = 18446744073709551615u;
  os.FreePhysicalMemory = 9007199254740993u;  // not exact as a double
  h.os = os;
  h.computer = QueryComputerResult{65535, "d", "m", "mo", "x64", "u"};
  h.processors = std::vector<QueryProcessorResult>{};
  h.logicalDisks = std::vector<QueryLogicalDiskResult>{{"Removable", "", 0, "E:", ""}};
  h.diskDrives = std::vector<QueryDiskDriveResult>{{"c", "d", "SCSI", "n", 3, 8796093022208u, "OK"}};
  EthernetAdapter a;
  a.description = "eth";
  a.timeOfLastReset = at(2024, 5, 6, 7, 8, 9, 0, 0);
  a.ips.push_back({false, false, "10.0.0.2", "255.0.0.0", "10.0.0.0/8"});
  a.ips.push_back({true, true, "::1", std::nullopt, std::nullopt});
  h.ethernetAdapters = std::vector<EthernetAdapter>{a};
  h.errors = {"retrieveBiosInfo: QueryBiosResult: invalid result length"};
  return h;
}

TEST(HostInfoDocument, DecodingAndEncodingGivesTheSameText) {
  std::string doc = encodeHostInfo(sample());
  auto back = decodeHostInfo(doc);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(encodeHostInfo(*back), doc);
  EXPECT_EQ(back->os->TotalVisibleMemorySize, 18446744073709551615u);
  EXPECT_EQ(back->os->FreePhysicalMemory, 9007199254740993u);
  EXPECT_EQ(back->diskDrives->at(0).Size, 8796093022208u);
  EXPECT_EQ(back->os->LastBootUpTime.offsetMinutes, -300);
  EXPECT_FALSE(back->bios);
  EXPECT_TRUE(back->processors && back->processors->empty());
}

TEST(HostInfoDocument, EmptyInventoryKeepsNullsAndEmptyErrors) {
  std::string doc = encodeHostInfo(HostInfo{});
  EXPECT_EQ(
      doc,
      R"({"os":null,"bios":null,"computer":null,"processors":null,"shares":null,"logicalDisks":null,)"
      R"("diskDrives":null,"diskPartitions":null,"ethernetAdapters":null,"networkProfiles":null,"errors":[]})");
  auto back = decodeHostInfo(doc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(encodeHostInfo(*back), doc);
}

TEST(HostInfoDocument, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  auto h = decodeHostInfo(
      R"({"OS":{"CAPTION":"w","osLanguage":1033,"extra":[1,{"x":2}],"installdate":"2024-01-02T08:15:30+01:00"},)"
      R"("Bios":null,"future":{"a":1},"ETHERNETADAPTERS":[{"MacAddress":"aa","IPS":[{"IP":"1.2.3.4","Netmask":null}]}],)"
      R"("networkProfiles":[{"name":"x"}],"Errors":["e"]})");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->os->Caption, "w");
  EXPECT_EQ(h->os->OSLanguage, 1033u);
  EXPECT_EQ(formatRfc3339(h->os->InstallDate), "2024-01-02T08:15:30+01:00");
  EXPECT_FALSE(h->bios);
  EXPECT_EQ(h->ethernetAdapters->at(0).mACAddress, "aa");
  EXPECT_EQ(h->ethernetAdapters->at(0).ips.at(0).ip, "1.2.3.4");
  EXPECT_FALSE(h->ethernetAdapters->at(0).ips.at(0).netmask);
  EXPECT_EQ(h->errors, std::vector<std::string>{"e"});
}

struct BadDoc {
  std::string doc, message;
};

class BadDocTest : public ::testing::TestWithParam<BadDoc> {};

TEST_P(BadDocTest, WrongTypesAreErrorsThatNameTheKey) {
  auto h = decodeHostInfo(GetParam().doc);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadDocTest,
    ::testing::Values(
        BadDoc{R"({"os":{"oSLanguage":"1033"}})", R"(HostInfo: "os.oSLanguage": cannot read string as uint32)"},
        BadDoc{R"({"computer":{"domainRole":65536}})",
               R"(HostInfo: "computer.domainRole": number 65536 overflows uint16)"},
        BadDoc{R"({"os":{"freePhysicalMemory":-1}})",
               R"(HostInfo: "os.freePhysicalMemory": number -1 is negative, expected uint64)"},
        BadDoc{
            R"({"os":{"freePhysicalMemory":18446744073709551616}})",
            R"(HostInfo: "os.freePhysicalMemory": number 1.8446744073709552e+19 is not a whole number within uint64)"},
        BadDoc{R"({"processors":{}})", R"(HostInfo: "processors": cannot read object as list)"},
        BadDoc{R"({"ethernetAdapters":[{"ips":[{"isLoopback":"no"}]}]})",
               R"(HostInfo: "ethernetAdapters[0].ips[0].isLoopback": cannot read string as bool)"},
        BadDoc{R"({"errors":[1]})", R"(HostInfo: "errors[0]": cannot read number as text)"},
        BadDoc{"[]", "HostInfo: cannot read array as object"}));

TEST(HostInfoDocument, TimesMustBeRfc3339) {
  auto h = decodeHostInfo(R"({"os":{"installDate":"20240102081530.000000+060"}})");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message().rfind(R"(HostInfo: "os.installDate": )", 0), 0u) << h.error().message();
}

TEST(HostInfoDocument, TextThatIsNotJson) {
  for (const char* text : {"", "wmi query timeout", "{\"os\":"}) {
    auto h = decodeHostInfo(text);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message().rfind("invalid JSON: parse error at line 1", 0), 0u) << h.error().message();
  }
}

}  // namespace
