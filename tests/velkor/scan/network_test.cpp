#include "velkor/utils/network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velkor/scan/scan.h"

namespace {

using velkor::utils::CidrIPsRange;

std::vector<std::string> expand(const std::string& cidr) {
  auto r = CidrIPsRange(cidr);
  EXPECT_TRUE(r.ok()) << cidr << ": " << (r.ok() ? "" : r.error().message());
  std::vector<std::string> out;
  if (!r) return out;
  while (auto a = r->nextText()) out.push_back(*a);
  return out;
}

struct RangeCase {
  std::string cidr;
  size_t count;
  std::string first, last;
  friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.cidr; }
};

class Expansion : public testing::TestWithParam<RangeCase> {};

TEST_P(Expansion, YieldsTheHostAddressesInOrder) {
  const auto& c = GetParam();
  auto r = CidrIPsRange(c.cidr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  size_t n = 0;
  std::string first;
  common::net::IpAddr last;
  while (auto a = r->next()) {
    if (n++ == 0) first = a->toString();
    last = *a;
  }
  EXPECT_EQ(n, c.count);
  EXPECT_EQ(first, c.first);
  if (n > 0) {
    EXPECT_EQ(last.toString(), c.last);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, Expansion,
                         testing::Values(RangeCase{"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
                                         RangeCase{"10.0.0.0/30", 2, "10.0.0.1", "10.0.0.2"},
                                         RangeCase{"10.0.0.0/31", 0, "", ""},
                                         RangeCase{"10.0.0.200/29", 6, "10.0.0.201", "10.0.0.206"},
                                         RangeCase{"10.0.0.0/23", 510, "10.0.0.1", "10.0.1.254"},
                                         RangeCase{"fd00::/126", 2, "fd00::1", "fd00::2"},
                                         RangeCase{"10.1.2.3/32", 1, "10.1.2.3", "10.1.2.3"},
                                         RangeCase{"fd00::7/128", 1, "fd00::7", "fd00::7"},
                                         RangeCase{"fd00::/127", 0, "", ""},
                                         RangeCase{"10.0.0.0/8", 16777214, "10.0.0.1", "10.255.255.254"},
                                         RangeCase{"fd00::ff:0/120", 254, "fd00::ff:1", "fd00::ff:fe"}));

TEST(Expansion, CarriesAcrossAByte) {
  auto got = expand("10.0.0.0/23");
  ASSERT_EQ(got.size(), 510u);
  EXPECT_EQ(got[253], "10.0.0.254");
  EXPECT_EQ(got[254], "10.0.0.255");
  EXPECT_EQ(got[255], "10.0.1.0");
  for (size_t i = 0; i < 254; ++i) EXPECT_EQ(got[i], "10.0.0." + std::to_string(i + 1));
}

TEST(Expansion, DrawsLazily) {
  auto r = CidrIPsRange("10.0.0.0/8");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->remaining(), 16777214u);
  EXPECT_EQ(*r->nextText(), "10.0.0.1");
  EXPECT_EQ(r->remaining(), 16777213u);
}

class Rejected : public testing::TestWithParam<std::string> {};

TEST_P(Rejected, WithTheParseError) {
  const std::string& text = GetParam();
  auto r = CidrIPsRange(text);
  ASSERT_FALSE(r.ok()) << text;
  EXPECT_EQ(r.error().message(), "invalid CIDR address: " + text);
  EXPECT_EQ(r.error().json(), R"({"Type":"CIDR address","Text":")" + text + R"("})");
}

INSTANTIATE_TEST_SUITE_P(Texts, Rejected,
                         testing::Values("10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "010.0.0.0/24", "",
                                         " 10.0.0.0/24", "10.0.0.0/24 ", "10.0.0.0/+8", "10.0.0.0/2a",
                                         "fe80::1%eth0/64", "fd00::/129", "10.0.0/24", "256.0.0.0/24", "/24"));

TEST(Expansion, RefusesRangesAboveTheBound) {
  for (std::string text : {"10.0.0.0/7", "0.0.0.0/0", "fd00::/103", "::/0"}) {
    auto r = CidrIPsRange(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), "CIDR range too large: " + text + " (more than 16777216 addresses)");
    EXPECT_EQ(r.error().json(), "{\"Text\":\"" + text + "\",\"Limit\":16777216}");
  }
  EXPECT_TRUE(CidrIPsRange("fd00::/104").ok());
}

TEST(Inc, CarriesAndWraps) {
  auto ip = *common::net::parseIp("10.0.255.255");
  velkor::utils::inc(ip);
  EXPECT_EQ(ip.toString(), "10.1.0.0");
  ip = *common::net::parseIp("255.255.255.255");
  velkor::utils::inc(ip);
  EXPECT_EQ(ip.toString(), "0.0.0.0");
  ip = *common::net::parseIp("fd00::ffff");
  velkor::utils::inc(ip);
  EXPECT_EQ(ip.toString(), "fd00::1:0");
}

// ---- documents ----

using namespace velkor::scan;

TEST(Documents, ResultWithHosts) {
  Result doc;
  doc.cidr = "192.168.1.0/24";
  doc.scanDuration = 2012;
  doc.ips = std::vector<IpResult>{IpResult{"192.168.1.20", {"pc20.corp.example."}, osResultOf(OsWin, 100)},
                                  IpResult{"192.168.1.30", {}, osResultOf(OsLinux, 100)}};
  EXPECT_EQ(
      *toJson(doc),
      R"({"cidr":"192.168.1.0/24","scanDuration":2012,"error":null,"ips":[)"
      R"({"ip":"192.168.1.20","names":["pc20.corp.example."],"guessedOs":{"windows":100,"ibmi":0,"ibmiSecured":0,"linux":0}},)"
      R"({"ip":"192.168.1.30","names":[],"guessedOs":{"windows":0,"ibmi":0,"ibmiSecured":0,"linux":100}}]})");
}

TEST(Documents, OpenPortsFollowTheGuessWhenAskedFor) {
  IpResult ip{"10.0.0.9", {}, osResultOf(OsUnknown, 100), std::vector<uint16_t>{445, 9100}};
  EXPECT_EQ(
      *toJson(ip),
      R"({"ip":"10.0.0.9","names":[],"guessedOs":{"windows":0,"ibmi":0,"ibmiSecured":0,"linux":0},"openPorts":[445,9100]})");
}

TEST(Documents, RejectedRangeAndEmptyScan) {
  Result rejected{"a<b>&/33", 0, "invalid CIDR address: a<b>&/33", std::nullopt};
  EXPECT_EQ(
      *toJson(rejected),
      R"({"cidr":"a\u003cb\u003e\u0026/33","scanDuration":0,"error":"invalid CIDR address: a\u003cb\u003e\u0026/33","ips":null})");
  Result empty{"10.0.0.0/31", 0, std::nullopt, std::vector<IpResult>{}};
  EXPECT_EQ(*toJson(empty), R"({"cidr":"10.0.0.0/31","scanDuration":0,"error":null,"ips":[]})");
}

TEST(Documents, ScoresFromAProbeTable) {
  GuessedOsResult r{{OsWin, 0}, {OsIBMi, 0}, {OsIBMiS, 100}, {OsLinux, 0}};
  EXPECT_TRUE(NonEmpty(r));
  OsResult s = osResultOf(r);
  EXPECT_EQ(s.ibmiSecured, 100);
  EXPECT_EQ(s.windows + s.ibmi + s.linuxScore, 0);
  EXPECT_FALSE(NonEmpty({{OsWin, 0}, {OsIBMi, 0}, {OsIBMiS, 0}, {OsLinux, 0}}));
}

TEST(Arguments, DefaultsAndBounds) {
  EXPECT_EQ(effectiveParallelIps(0), 100);
  EXPECT_EQ(effectiveParallelIps(-5), 100);
  EXPECT_EQ(effectiveParallelIps(7), 7);
  EXPECT_EQ(effectiveParallelIps(16384), 16384);
  EXPECT_EQ(effectiveParallelIps(1 << 30), 16384);
  EXPECT_EQ(effectivePortTimeout(0), std::chrono::seconds(2));
  EXPECT_EQ(effectivePortTimeout(-1), std::chrono::seconds(2));
  EXPECT_EQ(effectivePortTimeout(2000), std::chrono::nanoseconds(2000));
}

}  // namespace
