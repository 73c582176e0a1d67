// The optional scan fields as the scanner checks them, the exclusions and the pace's bucket: no
// network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/netaddr.h"
#include "velkor/scan/arguments.h"
#include "velkor/scan/pace.h"

namespace {

using namespace velkor::scan;

struct Rejected {
  std::string name;
  ScanFields fields;
  bool streamed;
  std::string message;
  std::string json;
  friend void PrintTo(const Rejected& c, std::ostream* os) { *os << c.name; }
};

std::vector<uint32_t> portsFrom(uint32_t first, size_t n) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(first + static_cast<uint32_t>(i));
  return v;
}

class RejectedFields : public testing::TestWithParam<Rejected> {};

TEST_P(RejectedFields, FirstBadFieldInOrder) {
  const auto& c = GetParam();
  auto r = checkScanOptions(c.fields, c.streamed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), c.message);
  EXPECT_EQ(r.error().json(), c.json);
}

INSTANTIATE_TEST_SUITE_P(Fields, RejectedFields,
                         testing::Values(Rejected{"PortOver",
                                                  {{22, 70000}, {}, 0, 0},
                                                  false,
                                                  "invalid extra_ports: 70000",
                                                  R"({"Type":"extra_ports","Text":"70000"})"},
                                         Rejected{"PortZero",
                                                  {{0}, {}, 0, 0},
                                                  true,
                                                  "invalid extra_ports: 0",
                                                  R"({"Type":"extra_ports","Text":"0"})"},
                                         Rejected{"TooManyPorts",
                                                  {portsFrom(1000, 65), {}, 0, 0},
                                                  false,
                                                  "invalid extra_ports: 65 ports",
                                                  R"({"Type":"extra_ports","Text":"65 ports"})"},
                                         Rejected{"BadExclusion",
                                                  {{}, {"10.0.0.1", "10.0.0.300"}, 0, 0},
                                                  false,
                                                  "invalid exclusion: 10.0.0.300",
                                                  R"({"Type":"exclusion","Text":"10.0.0.300"})"},
                                         Rejected{"BadExclusionRange",
                                                  {{}, {"10.0.0.0/33"}, 0, 0},
                                                  true,
                                                  "invalid exclusion: 10.0.0.0/33",
                                                  R"({"Type":"exclusion","Text":"10.0.0.0/33"})"},
                                         Rejected{"ExclusionWithBlank",
                                                  {{}, {" 10.0.0.1"}, 0, 0},
                                                  true,
                                                  "invalid exclusion:  10.0.0.1",
                                                  R"({"Type":"exclusion","Text":" 10.0.0.1"})"},
                                         Rejected{"TooManyExclusions",
                                                  {{}, std::vector<std::string>(1025, "10.0.0.1"), 0, 0},
                                                  false,
                                                  "invalid exclusion: 1025 entries",
                                                  R"({"Type":"exclusion","Text":"1025 entries"})"},
                                         Rejected{"NegativeRate",
                                                  {{}, {}, -1, 0},
                                                  false,
                                                  "invalid max_connects_per_second: -1",
                                                  R"({"Type":"max_connects_per_second","Text":"-1"})"},
                                         Rejected{"NegativeInterval",
                                                  {{}, {}, 0, -5},
                                                  true,
                                                  "invalid progress_interval_ms: -5",
                                                  R"({"Type":"progress_interval_ms","Text":"-5"})"},
                                         // The order of the checks: ports, exclusions, rate, interval.
                                         Rejected{"PortsBeforeExclusions",
                                                  {{65536}, {"x"}, -1, -1},
                                                  true,
                                                  "invalid extra_ports: 65536",
                                                  R"({"Type":"extra_ports","Text":"65536"})"},
                                         Rejected{"ExclusionsBeforeRate",
                                                  {{445}, {"x"}, -1, -1},
                                                  true,
                                                  "invalid exclusion: x",
                                                  R"({"Type":"exclusion","Text":"x"})"},
                                         Rejected{"RateBeforeInterval",
                                                  {{445}, {"10.0.0.0/8"}, -1, -1},
                                                  true,
                                                  "invalid max_connects_per_second: -1",
                                                  R"({"Type":"max_connects_per_second","Text":"-1"})"}),
                         [](const auto& info) { return info.param.name; });

TEST(ScanOptions, ExtraPortsDistinctAscendingWithoutTheTablesPorts) {
  auto r = checkScanOptions({{9100, 445, 22, 135, 445, 3389, 8470, 9470, 5985}, {}, 0, 0}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->extraPorts, (std::vector<uint16_t>{445, 5985, 9100}));
  // 64 distinct once the duplicates and the table's ports are gone.
  auto ports = portsFrom(2000, 64);
  ports.insert(ports.end(), {22, 135, 2000, 2063});
  auto most = checkScanOptions({ports, {}, 0, 0}, false);
  ASSERT_TRUE(most.ok());
  EXPECT_EQ(most->extraPorts.size(), 64u);
}

TEST(ScanOptions, IntervalRaisedToItsFloorAndIgnoredByTheOneShotScan) {
  EXPECT_EQ(checkScanOptions({{}, {}, 0, 20}, true)->progressInterval, std::chrono::milliseconds(100));
  EXPECT_EQ(checkScanOptions({{}, {}, 0, 250}, true)->progressInterval, std::chrono::milliseconds(250));
  EXPECT_EQ(checkScanOptions({{}, {}, 0, 0}, true)->progressInterval, std::chrono::milliseconds(0));
  auto oneShot = checkScanOptions({{}, {}, 0, -5}, false);
  ASSERT_TRUE(oneShot.ok());
  EXPECT_EQ(oneShot->progressInterval, std::chrono::milliseconds(0));
  EXPECT_EQ(checkScanOptions({{}, {}, 1000, 0}, false)->maxConnectsPerSecond, 1000);
}

TEST(ScanOptions, ExcludedAddressesAndRanges) {
  auto o = checkScanOptions({{}, {"192.168.1.7", "192.168.1.77/28", "fd00::5", "fd00::100/120"}, 0, 0}, false);
  ASSERT_TRUE(o.ok());
  auto excluded = [&](const char* ip) { return o->excluded(*common::net::parseIp(ip)); };
  EXPECT_TRUE(excluded("192.168.1.7"));
  EXPECT_FALSE(excluded("192.168.1.8"));
  // Host bits of a range are ignored, as in the scanned range: .64 to .79.
  EXPECT_FALSE(excluded("192.168.1.63"));
  EXPECT_TRUE(excluded("192.168.1.64"));
  EXPECT_TRUE(excluded("192.168.1.79"));
  EXPECT_FALSE(excluded("192.168.1.80"));
  EXPECT_TRUE(excluded("fd00::5"));
  EXPECT_FALSE(excluded("fd00::6"));
  EXPECT_TRUE(excluded("fd00::1ff"));
  EXPECT_FALSE(excluded("fd00::200"));
  // No family matches the other.
  EXPECT_FALSE(excluded("::ffff:192.168.1.7"));
}

TEST(ScanOptions, HostsLeftOfARange) {
  struct Case {
    std::vector<std::string> exclude;
    std::string cidr;
    uint64_t hosts, left;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "10.0.0.0/24", 254, 254},
           {{"10.0.0.7"}, "10.0.0.0/24", 254, 253},
           {{"10.0.0.7", "10.0.0.7", "10.0.0.0/29"}, "10.0.0.0/24", 254, 247},  // .1 to .7, once
           {{"10.0.0.32/28", "10.0.0.40"}, "10.0.0.0/24", 254, 238},
           {{"10.0.0.0/25"}, "10.0.0.0/24", 254, 127},    // the network address is no host
           {{"10.0.0.128/25"}, "10.0.0.0/24", 254, 127},  // nor the last one
           {{"10.0.0.0/16"}, "10.0.0.0/24", 254, 0},
           {{"10.0.1.0/24", "fd00::1"}, "10.0.0.0/24", 254, 254},
           {{"fd00::20/124"}, "fd00::/120", 254, 238},
       }) {
    auto o = checkScanOptions({{}, c.exclude, 0, 0}, false);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->hostsLeft(c.cidr, c.hosts), c.left) << c.cidr << " less " << c.exclude.size();
  }
}

TEST(ConnectRate, AFullBucketThenTheRate) {
  ConnectRate rate(100);
  EXPECT_EQ(rate.reserve(96), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(rate.reserve(4), std::chrono::steady_clock::duration::zero());
  // Past the bucket each token is a hundredth of a second later than the one before.
  const auto one = rate.reserve(1);
  EXPECT_GT(one, std::chrono::milliseconds(5));
  EXPECT_LE(one, std::chrono::milliseconds(10));
  const auto five = rate.reserve(4);
  EXPECT_GT(five, std::chrono::milliseconds(45));
  EXPECT_LE(five, std::chrono::milliseconds(50));
}

}  // namespace
