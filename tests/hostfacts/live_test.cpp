// This machine as it is, and network interfaces in a private network namespace.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/text.h"
#include "process.h"
#include "program.h"
#include "timing.h"

namespace {

using hostfacts_test::bin;
using Json = nlohmann::ordered_json;

const Json loopbackFacts = Json::parse(R"([
  {"isLoopback":true,"ipV6":false,"ip":"127.0.0.1","netmask":"255.0.0.0","cidr":"127.0.0.0/8"},
  {"isLoopback":true,"ipV6":true,"ip":"::1","netmask":"128","cidr":"::1/128"}])");

Json adapterNamed(const Json& doc, const std::string& name) {
  for (const Json& a : doc["networkAdapters"])
    if (a["name"] == name) return a;
  return nullptr;
}

TEST(LiveMachine, InventoryHasNoErrors) {
  auto r = testlib::run({bin, "-i"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(common::endsWith(r.out, ",\"errors\":[]}\n")) << r.out.substr(r.out.rfind("\"errors\""));
  Json d = Json::parse(r.out);
  EXPECT_EQ(d["os"]["os"], "linux");
  EXPECT_FALSE(d["os"]["platform"].get<std::string>().empty());
  EXPECT_TRUE(std::regex_match(d["os"]["hostid"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_GT(d["processors"].size(), 0u);
  EXPECT_GT(d["disks"].size(), 0u);
  EXPECT_EQ(d["disksUsage"].size(), d["disks"].size());
  EXPECT_GT(d["memory"]["total"].get<uint64_t>(), 0u);

  Json lo = adapterNamed(d, "lo");
  ASSERT_FALSE(lo.is_null());
  EXPECT_EQ(lo["flags"], Json::parse(R"(["up","loopback"])"));
  EXPECT_EQ(lo["hardwareaddr"], "");
  EXPECT_EQ(lo["addrs"], Json::parse(R"([{"addr":"127.0.0.1/8"},{"addr":"::1/128"}])"));
  EXPECT_EQ(lo["addrExt"], loopbackFacts);
}

TEST(LiveMachine, CpuOverOneSecond) {
  auto start = std::chrono::steady_clock::now();
  auto r = testlib::run({bin, "-m", "LNX_CPU_METRICS", "-d", "1"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(1) + testlib::bound(std::chrono::seconds(2)));
  ASSERT_TRUE(common::startsWith(r.out, "{\"percentProcessorTime\":")) << r.out;
  double p = Json::parse(r.out)["percentProcessorTime"];
  EXPECT_GE(p, 0);
  EXPECT_LE(p, 100);
  // Two decimals at most.
  EXPECT_DOUBLE_EQ(p, std::round(p * 100) / 100);
}

// A private network: lo with more addresses, a veth pair left down and a tun device.
TEST(NetworkNamespace, AdaptersWithTheirFlagsAndAddressFacts) {
  const std::string script =
      "ip link set lo up && ip addr add 192.168.1.10/24 dev lo && "
      "ip addr add fe80::a00:27ff:fe4e:66a1/64 dev lo && "
      "ip addr add ::ffff:10.1.2.3/128 dev lo && ip addr add ::ffff:10.1.2.4/64 dev lo && "
      "ip link add v0 type veth peer name v1 && ip tuntap add t0 mode tun && exec \"$0\" -i";
  auto r = testlib::run({"/usr/bin/unshare", "-rn", "/bin/sh", "-c", script, bin});
  if (r.code != 0 && r.out.empty()) GTEST_SKIP() << "no private network namespace here: " << r.err;
  ASSERT_EQ(r.code, 0) << r.err;
  Json d = Json::parse(r.out);
  EXPECT_EQ(d["errors"], Json::array());
  ASSERT_EQ(d["networkAdapters"].size(), 4u);
  EXPECT_EQ(d["networkAdapters"][0]["name"], "lo");

  Json lo = adapterNamed(d, "lo");
  EXPECT_EQ(lo["index"], 1);
  EXPECT_EQ(lo["mtu"], 65536);
  // IPv4-mapped addresses are written dotted with an IPv4 length, or in IPv6 form under 96 bits.
  EXPECT_EQ(lo["addrs"], Json::parse(R"([{"addr":"127.0.0.1/8"},{"addr":"192.168.1.10/24"},
                                          {"addr":"::ffff:10.1.2.4/64"},{"addr":"10.1.2.3/32"},
                                          {"addr":"fe80::a00:27ff:fe4e:66a1/64"},{"addr":"::1/128"}])"));
  EXPECT_EQ(lo["addrExt"], Json::parse(R"([
    {"isLoopback":true,"ipV6":false,"ip":"127.0.0.1","netmask":"255.0.0.0","cidr":"127.0.0.0/8"},
    {"isLoopback":false,"ipV6":false,"ip":"192.168.1.10","netmask":"255.255.255.0","cidr":"192.168.1.0/24"},
    {"isLoopback":false,"ipV6":false,"ip":"10.1.2.4","netmask":"64","cidr":"::/64"},
    {"isLoopback":false,"ipV6":false,"ip":"10.1.2.3","netmask":"255.255.255.255","cidr":"10.1.2.3/32"},
    {"isLoopback":false,"ipV6":true,"ip":"fe80::a00:27ff:fe4e:66a1","netmask":"64","cidr":"fe80::/64"},
    {"isLoopback":true,"ipV6":true,"ip":"::1","netmask":"128","cidr":"::1/128"}])"));

  Json v0 = adapterNamed(d, "v0");
  ASSERT_FALSE(v0.is_null());
  EXPECT_EQ(v0["flags"], Json::parse(R"(["broadcast","multicast"])"));
  EXPECT_TRUE(std::regex_match(v0["hardwareaddr"].get<std::string>(), std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}")));
  EXPECT_EQ(v0["addrs"], Json::array());
  EXPECT_EQ(v0["addrExt"], Json::array());

  Json t0 = adapterNamed(d, "t0");
  ASSERT_FALSE(t0.is_null());
  EXPECT_EQ(t0["flags"], Json::parse(R"(["pointtopoint","multicast"])"));
  EXPECT_EQ(t0["hardwareaddr"], "");
}

}  // namespace
