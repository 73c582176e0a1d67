// The formats' rules that the end-to-end tests do not reach: CSV quoting, the text of a range's end,
// the blocks and tables of a document, the range a result belongs to.

#include "velkorctl/render.h"

#include <gtest/gtest.h>

#include "velkorctl/scan.h"

namespace {

using velkorctl::Json;

TEST(Csv, QuotesOnlyWhatRfc4180Needs) {
  EXPECT_EQ(velkorctl::csvField("plain.name"), "plain.name");
  EXPECT_EQ(velkorctl::csvField("a,b"), "\"a,b\"");
  EXPECT_EQ(velkorctl::csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(velkorctl::csvField("two\nlines"), "\"two\nlines\"");
  velkorctl::HostRow row{"10.0.0.0/24", "10.0.0.5", {"a.test.", "b,c."}, "windows", 50, {"135", "3389"}};
  EXPECT_EQ(velkorctl::csvRow(row), "10.0.0.0/24,10.0.0.5,\"a.test. b,c.\",windows,50,135 3389\r\n");
}

TEST(HostRow, TheSystemWithTheScoreAndTheOpenPortsOfANewerAgent) {
  auto row = velkorctl::hostRow(
      "r", Json::parse(R"({"ip":"10.0.0.5","names":[],"guessedOs":{"windows":0,"ibmi":0,"ibmiSecured":100,)"
                       R"("linux":0},"openPorts":[22,445]})"));
  EXPECT_EQ(row.os, "ibmiSecured");
  EXPECT_EQ(row.score, 100);
  EXPECT_EQ(row.openPorts, (std::vector<std::string>{"22", "445"}));
  auto none = velkorctl::hostRow("r", Json::parse(R"({"ip":"10.0.0.6","names":["x."],"guessedOs":{"windows":0,)"
                                                  R"("ibmi":0,"ibmiSecured":0,"linux":0},"openPorts":[445]})"));
  EXPECT_EQ(none.os, "-");
  EXPECT_EQ(none.score, 0);
}

TEST(EndError, EachWayARangeEnds) {
  EXPECT_EQ(velkorctl::endError(Json()), "");
  EXPECT_EQ(velkorctl::endError(Json::object()), "aborted");
  EXPECT_EQ(velkorctl::endError(Json::parse(R"({"Type":"CIDR address","Text":"10.0.0.0/33"})")),
            "invalid CIDR address: 10.0.0.0/33");
  EXPECT_EQ(velkorctl::endError(Json::parse(R"({"Op":"x","Err":2})")), R"({"Op":"x","Err":2})");
}

TEST(Blocks, ScalarsAlignedNestedObjectsUnderTheirPathListsAsTables) {
  auto doc = Json::parse(R"({"WinStatus":null,"LinuxStatus":{"errors":["a","b"],"os":{"hostname":"vm","procs":7},)"
                         R"("disks":[{"device":"/dev/vda","fstype":"ext4"},{"device":"/dev/vdb","extra":1}]}})");
  EXPECT_EQ(velkorctl::blocks(doc),
            "WinStatus  -\n"
            "\n"
            "== LinuxStatus ==\n"
            "errors  a, b\n"
            "\n"
            "== LinuxStatus.os ==\n"
            "hostname  vm\n"
            "procs     7\n"
            "\n"
            "== LinuxStatus.disks ==\n"
            "device    fstype  extra\n"
            "/dev/vda  ext4\n"
            "/dev/vdb          1\n");
}

TEST(Pretty, KeysInTheAgentsOrderAndIntegersExact) {
  EXPECT_EQ(velkorctl::pretty(R"({"z":18446744073709551615,"a":-9223372036854775808,"m":[1.5,"x\u003c"]})"),
            "{\n  \"z\": 18446744073709551615,\n  \"a\": -9223372036854775808,\n  \"m\": [\n    1.5,\n    \"x<\"\n"
            "  ]\n}\n");
  EXPECT_EQ(velkorctl::pretty("not json\n"), "not json\n");
}

TEST(RangeOf, TheFirstRangeThatHoldsTheAddress) {
  const std::vector<std::string> ranges = {"10.0.0.0/24", "10.0.0.0/16", "fd00::/64"};
  EXPECT_EQ(velkorctl::rangeOf(ranges, "10.0.0.9"), "10.0.0.0/24");
  EXPECT_EQ(velkorctl::rangeOf(ranges, "10.0.7.9"), "10.0.0.0/16");
  EXPECT_EQ(velkorctl::rangeOf(ranges, "fd00::5"), "fd00::/64");
  EXPECT_EQ(velkorctl::rangeOf(ranges, "10.1.0.1"), "");
}

}  // namespace
