// The pieces of the probe that compute rather than read.

#include <gtest/gtest.h>

#include <algorithm>

#include "hostfacts/linuxhostfacts.h"
#include "hostfacts/linuxmetrics.h"
#include "hostfacts/sysinfo/cpu.h"
#include "hostfacts/sysinfo/disk.h"
#include "hostfacts/sysinfo/host.h"
#include "hostfacts/sysinfo/mem.h"
#include "hostfacts/utils.h"

namespace {

using namespace hostfacts;

TEST(Ipv4MaskString, FourBytesOnly) {
  const uint8_t mask[] = {255, 255, 240, 0};
  auto r = ipv4MaskString(mask, 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "255.255.240.0");
  for (size_t len : {0u, 3u, 16u}) {
    uint8_t wide[16] = {255};
    auto e = ipv4MaskString(wide, len);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "ipv4Mask: len must be 4 bytes");
    EXPECT_EQ(e.error().json(), "{}");
  }
}

TEST(CidrNetworkIp, ClearsHostBits) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.10/24", "192.168.1.0/24"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"fe80::a00:27ff:fe4e:66a1/64", "fe80::/64"},
      {"::1/128", "::1/128"},
  };
  for (auto& [in, want] : cases) {
    auto r = cidrNetworkIp(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, want);
  }
  auto bad = cidrNetworkIp("10.0.0.1/33");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().json(), R"({"Type":"CIDR address","Text":"10.0.0.1/33"})");
}

TEST(AddressFacts, UnparsableAddressIsReportedAndSkipped) {
  std::vector<common::Error> errors;
  auto facts = addressFacts({"nonsense", "192.168.1.10/24", "2001:db8::5/56"}, errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].json(), R"({"Type":"CIDR address","Text":"nonsense"})");
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].ip, "192.168.1.10");
  EXPECT_EQ(facts[0].netmask, "255.255.255.0");
  EXPECT_EQ(facts[0].cidr, "192.168.1.0/24");
  EXPECT_FALSE(facts[0].ipV6);
  EXPECT_TRUE(facts[1].ipV6);
  EXPECT_EQ(facts[1].netmask, "56");
  EXPECT_EQ(facts[1].cidr, "2001:db8::/56");
}

TEST(BusyPercent, FromTwoReadings) {
  using sysinfo::CpuTimes;
  CpuTimes a{100, 0, 100, 800, 0, 0, 0, 0};
  struct Case {
    CpuTimes second;
    double want;
  };
  const Case cases[] = {
      {{100, 0, 100, 900, 0, 0, 0, 0}, 0},     // only idle grew
      {a, 0},                                  // nothing moved
      {{150, 0, 150, 900, 0, 0, 0, 0}, 50},    // half busy
      {{110, 5, 100, 800, 5, 5, 5, 0}, 100},   // all busy: iowait, irq, softirq count
      {{100, 0, 100, 800, 0, 0, 0, 40}, 100},  // steal counts as busy
      {{130, 0, 100, 870, 0, 0, 0, 0}, 30},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(sysinfo::busyBetween(a, c.second), c.want);
  // Busy grew while the total did not (a counter went backwards): all busy.
  EXPECT_DOUBLE_EQ(sysinfo::busyBetween(a, {200, 0, 100, 100, 0, 0, 0, 0}), 100);
}

TEST(Rounding, TwoDecimalsHalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(roundTwoDecimals(12.344), 12.34);
  EXPECT_DOUBLE_EQ(roundTwoDecimals(12.345678), 12.35);
  EXPECT_DOUBLE_EQ(roundTwoDecimals(0.125), 0.13);
  EXPECT_DOUBLE_EQ(roundTwoDecimals(100), 100);
}

TEST(LoadDocument, GreaterFigureWinsAndTieIsMemory) {
  sysinfo::Memory m;
  m.total = 1000;
  m.available = 370;  // 63 % in use
  EXPECT_EQ(loadDocument(m, 62.5), R"({"cpuBound":false,"load":63})");
  EXPECT_EQ(loadDocument(m, 63.5), R"({"cpuBound":true,"load":64})");
  EXPECT_EQ(loadDocument(m, 10), R"({"cpuBound":false,"load":63})");
  m.available = 375;  // 62.5 % rounds up
  EXPECT_EQ(loadDocument(m, 62.6), R"({"cpuBound":false,"load":63})");
  sysinfo::Memory empty;
  EXPECT_EQ(loadDocument(empty, 12.4), R"({"cpuBound":true,"load":12})");
  EXPECT_EQ(loadDocument(empty, 0), R"({"cpuBound":false,"load":0})");
}

TEST(MetricType, NamesAndUnknownKinds) {
  EXPECT_EQ(MetricType{LnxCpuMetrics}.String(), "LNX_CPU_METRICS");
  EXPECT_EQ(MetricType{LnxLoadMetrics}.String(), "LNX_LOAD_METRICS");
  EXPECT_EQ(MetricType{42}.String(), "UNKNOWN");
  for (int v : {0, 42}) {
    auto r = MetricType{v}.Value();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "metric type UNKNOWN not implemented");
  }
  auto names = measurableNames();
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "UNKNOWN"), 0);
}

// The probe's own numbers, as its command line's contract gives them, with the metric table's
// names and intervals.
TEST(MetricType, NumbersAndNamesFromTheMetricTable) {
  struct Case {
    int value;
    std::string name;
    bool timed;
  };
  const Case cases[] = {{LnxCpuMetrics, "LNX_CPU_METRICS", true},
                        {LnxMemMetrics, "LNX_MEM_METRICS", false},
                        {LnxLogicalDisks, "LNX_LOGICAL_DISKS", false},
                        {LnxLoadMetrics, "LNX_LOAD_METRICS", true}};
  int expected = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, expected++) << c.name;
    EXPECT_EQ(MetricType{c.value}.String(), c.name);
    EXPECT_EQ(MetricType{c.value}.timed(), c.timed) << c.name;
    const common::MetricKind* row = common::metricKindOfProbe(common::kLinuxProbe, c.value);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->name, c.name);
  }
  EXPECT_EQ(metricNames(), common::probeMetricNames(common::kLinuxProbe));
  EXPECT_FALSE(MetricType{Unknown}.timed());
}

TEST(MountPaths, OctalEscapesDecoded) {
  EXPECT_EQ(sysinfo::unescapeMountPath(R"(/mnt/my\040disk)"), "/mnt/my disk");
  EXPECT_EQ(sysinfo::unescapeMountPath(R"(/a\011b\134c\012)"), "/a\tb\\c\n");
  // Not an escape: left as it is.
  EXPECT_EQ(sysinfo::unescapeMountPath(R"(/odd\04)"), R"(/odd\04)");
  EXPECT_EQ(sysinfo::unescapeMountPath(R"(/odd\089)"), R"(/odd\089)");
}

// The parsers take a file's text and nothing else: no tree is needed to try them.
TEST(Parsers, ProcessorCountersFitOrAreRefused) {
  const std::pair<const char*, bool> cases[] = {
      {"cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 2 3 4\n", true},
      {"cpu  1 2 3 4\n", true},
      {"cpu  1 2 3\n", false},                  // too few counters
      {"cpu0 1 2 3 4\ncpu  1 2 3 4\n", false},  // only the first line counts
      {"cpu  1 2 x 4\n", false},
      {"cpu  18446744073709551615 1 0 0\n", false},  // the total would wrap
  };
  for (auto [text, ok] : cases) EXPECT_EQ(sysinfo::parseCpuTimes(text).has_value(), ok) << text;
  auto t = sysinfo::parseCpuTimes("cpu  1 2 3 4 5 6 7 8 9 10\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->busy(), 1u + 2 + 3 + 5 + 6 + 7 + 8);
  EXPECT_EQ(t->idle, 4u);
}

TEST(Parsers, MemoryAsksForTheWatermarksOnlyWithoutAnEstimateOfItsOwn) {
  int asked = 0;
  auto low = [&] {
    ++asked;
    return uint64_t{1024};
  };
  auto m = sysinfo::parseMemory("MemTotal: 100 kB\nMemFree: 10 kB\nMemAvailable: 50 kB\n", "meminfo", low);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->available, 50u * 1024);
  EXPECT_EQ(asked, 0);
  m = sysinfo::parseMemory("MemTotal: 100 kB\nMemFree: 10 kB\n", "meminfo", low);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->available, 9u * 1024);
  EXPECT_EQ(asked, 1);
  m = sysinfo::parseMemory(
      "MemFree: 9007199254740991 kB\nBuffers: 9007199254740991 kB\n"
      "Cached: 9007199254740991 kB\n",
      "the/meminfo", low);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "memory figures of the/meminfo do not fit in 64 bits");
  EXPECT_EQ(sysinfo::parseLowWatermarkPages("Node 0, zone DMA\n  pages free 3\n        low      5\n"
                                            "Node 0, zone Normal\n        low      7\n  high 9\n"),
            12u);
}

TEST(Parsers, MountTableLineThatIsNoMountFailsItAll) {
  const std::vector<std::string> types = sysinfo::parseDeviceFsTypes("nodev\tproc\n\text4\n");
  EXPECT_EQ(types, (std::vector<std::string>{"ext4", "zfs"}));
  auto mounts = sysinfo::parseMountInfo("26 1 8:1 / / rw - ext4 /dev/sda1 rw\n27 1 0:5 / /proc rw - proc proc rw\n",
                                        "mountinfo", types);
  ASSERT_TRUE(mounts.ok());
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].partition.device, "/dev/sda1");
  EXPECT_EQ((*mounts)[0].majorMinor, "8:1");
  mounts = sysinfo::parseMountInfo("26 1 8:1 / / rw - ext4 /dev/sda1 rw\n26 1 8:1 /\n", "the/mountinfo", types);
  ASSERT_FALSE(mounts.ok());
  EXPECT_EQ(mounts.error().message(), "invalid line in the/mountinfo: 26 1 8:1 /");
}

TEST(Parsers, HostFigures) {
  EXPECT_EQ(*sysinfo::parseUptime("  12345.67 99.0\nrest\n"), 12345u);
  EXPECT_EQ(sysinfo::parseUptime("soon\n").error().json(), R"({"Func":"ParseFloat","Num":"soon","Err":{}})");
  EXPECT_EQ(*sysinfo::parseBootTime("cpu  1 2 3 4\nbtime 1700000000\n", "stat"), 1700000000u);
  EXPECT_EQ(sysinfo::parseBootTime("cpu  1 2 3 4\n", "the/stat").error().message(), "no btime line in the/stat");
  const sysinfo::KeyValues kv = sysinfo::parseKeyValues("ID=\"rocky\"\nNAME='Rocky Linux'\n# note\nID=other\n");
  EXPECT_EQ(kv, (sysinfo::KeyValues{{"ID", "rocky"}, {"NAME", "Rocky Linux"}}));
  EXPECT_EQ(sysinfo::parseReleaseNumber("CentOS Linux release 7.9.2009 (Core)"), "7.9.2009");
  EXPECT_EQ(sysinfo::parseSlackwareVersion("Slackware 15.0"), "15.0");
  const sysinfo::Platform suse = sysinfo::parseSuseRelease("openSUSE 13.2 (x86_64)\nVERSION = 13.2\n");
  EXPECT_EQ(suse.platform, "opensuse");
  EXPECT_EQ(suse.version, "13.2");
  EXPECT_EQ(sysinfo::machineIdAsUuid("0123456789ABCDEF0123456789abcdef"), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(sysinfo::machineIdAsUuid("0123456789abcdef0123456789abcde"), "");
  EXPECT_EQ(sysinfo::machineIdAsUuid("0123456789abcdef0123456789abcdeg"), "");
}

}  // namespace
