#include "common/netaddr.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using common::net::IpAddr;
using common::net::parseCidr;
using common::net::parseIp;

struct IpCase {
  std::string in;
  std::string out;  // "" when the text must be rejected
  bool v4 = false;
};

class IpText : public testing::TestWithParam<IpCase> {};

TEST_P(IpText, ParseAndFormat) {
  const IpCase& c = GetParam();
  const auto ip = parseIp(c.in);
  if (c.out.empty()) {
    EXPECT_FALSE(ip.has_value()) << ip->toString();
    return;
  }
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->toString(), c.out);
  EXPECT_EQ(ip->v4, c.v4);
  // The text form reads back as the same address.
  const auto again = parseIp(c.out);
  ASSERT_TRUE(again.has_value());
  if (again->v4 == ip->v4) {
    EXPECT_EQ(*again, *ip);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpText,
    testing::Values(
        IpCase{"192.168.10.1", "192.168.10.1", true}, IpCase{"0.0.0.0", "0.0.0.0", true},
        IpCase{"255.255.255.255", "255.255.255.255", true}, IpCase{"010.0.0.1", ""}, IpCase{"1.2.3.00", ""},
        IpCase{"256.0.0.1", ""}, IpCase{"1.2.3", ""}, IpCase{"1.2.3.4.5", ""}, IpCase{"1.2.3.", ""},
        IpCase{"1..2.3", ""}, IpCase{" 1.2.3.4", ""}, IpCase{"1.2.3.4 ", ""}, IpCase{"1.2.3.4%eth0", ""},
        IpCase{"1.2.3.-4", ""}, IpCase{"0x1.2.3.4", ""}, IpCase{"1234.1.1.1", ""}, IpCase{"", ""},
        IpCase{"abc", ""}, IpCase{"::", "::"}, IpCase{"::1", "::1"}, IpCase{"1::", "1::"},
        IpCase{"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        IpCase{"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
        // One zero group is not shortened; of two equal runs the first wins; the longest wins.
        IpCase{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, IpCase{"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},
        IpCase{"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"}, IpCase{"0:0:1:0:0:0:0:0", "0:0:1::"},
        IpCase{"fe80::1:2", "fe80::1:2"}, IpCase{"::ffff:1.2.3.4", "1.2.3.4"}, IpCase{"::FFFF:102:304", "1.2.3.4"},
        IpCase{"::1.2.3.4", "::102:304"}, IpCase{"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        IpCase{"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"}, IpCase{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        IpCase{"fe80::1%eth0", ""}, IpCase{"fe80::1%", ""}, IpCase{"1:2:3:4:5:6:7", ""},
        IpCase{"1:2:3:4:5:6:7:8:9", ""}, IpCase{"1::2::3", ""}, IpCase{"1:2:3:4:5:6:7::8", ""},
        IpCase{"1:2:3:4::5:6:7:8", ""}, IpCase{"12345::", ""}, IpCase{":1::", ""}, IpCase{"1:", ""},
        IpCase{"1::2:", ""}, IpCase{"g::", ""}, IpCase{"::ffff:01.2.3.4", ""}, IpCase{"1:2:3:4:5:1.2.3.4", ""},
        IpCase{"::1.2.3.4:5", ""}, IpCase{"[::1]", ""}, IpCase{" ::1", ""}));

TEST(IpAddr, Loopback) {
  for (const char* t : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.2"})
    EXPECT_TRUE(parseIp(t)->isLoopback()) << t;
  for (const char* t : {"128.0.0.1", "10.0.0.1", "::", "::2", "::127.0.0.1", "1::1"})
    EXPECT_FALSE(parseIp(t)->isLoopback()) << t;
}

struct CidrCase {
  std::string in;
  std::string network;  // "" for a rejected text
  int bits = 0;
  std::string mask = "";
};

CidrCase rejected(std::string text) { return CidrCase{std::move(text), "", 0, ""}; }

class Cidr : public testing::TestWithParam<CidrCase> {};

TEST_P(Cidr, Parse) {
  const CidrCase& c = GetParam();
  const auto p = parseCidr(c.in);
  if (c.network.empty()) {
    ASSERT_FALSE(p.ok()) << p->networkText();
    EXPECT_EQ(p.error().message(), "invalid CIDR address: " + c.in);
    EXPECT_EQ(p.error().json(), common::Error::parse("CIDR address", c.in).json());
    return;
  }
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->networkText(), c.network);
  EXPECT_EQ(p->bits, c.bits);
  EXPECT_EQ(p->mask().toString(), c.mask);
  const IpAddr m = p->mask();
  EXPECT_EQ(common::net::maskOnes(m.bytes.data(), m.size()), c.bits);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cidr,
    testing::Values(CidrCase{"192.168.1.0/24", "192.168.1.0/24", 24, "255.255.255.0"},
                    CidrCase{"192.168.1.77/24", "192.168.1.0/24", 24, "255.255.255.0"},
                    CidrCase{"10.0.0.200/29", "10.0.0.200/29", 29, "255.255.255.248"},
                    CidrCase{"10.0.0.255/23", "10.0.0.0/23", 23, "255.255.254.0"},
                    CidrCase{"10.0.0.0/024", "10.0.0.0/24", 24, "255.255.255.0"},
                    CidrCase{"1.2.3.4/0", "0.0.0.0/0", 0, "0.0.0.0"},
                    CidrCase{"1.2.3.4/32", "1.2.3.4/32", 32, "255.255.255.255"},
                    CidrCase{"fd00::5/126", "fd00::4/126", 126, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffc"},
                    CidrCase{"fe80::1:2:3:4/64", "fe80::/64", 64, "ffff:ffff:ffff:ffff::"},
                    CidrCase{"::1/128", "::1/128", 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
                    rejected("10.0.0.0"), rejected("10.0.0.0/"), rejected("10.0.0.0/33"), rejected("10.0.0.0/-1"),
                    rejected("10.0.0.0/+8"), rejected("010.0.0.0/24"), rejected(""), rejected("/24"),
                    rejected(" 10.0.0.0/24"), rejected("10.0.0.0/24 "), rejected("10.0.0.0 /24"),
                    rejected("10.0.0.0/ 24"), rejected("10.0.0.0/2a"), rejected("10.0.0.0/24/1"),
                    rejected("10.0.0.0/99999999999999999999"), rejected("fd00::/129"), rejected("fe80::1%eth0/64"),
                    rejected("::ffff:1.2.3.4/129")));

TEST(Cidr, MappedAddressKeepsItsWidth) {
  const auto p = parseCidr("::ffff:10.1.2.3/120");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->width(), 128);
  EXPECT_FALSE(p->addr.v4);
  EXPECT_EQ(p->network().toString(), "10.1.2.0");
}

// The texts of a mapped prefix and of its network must read back: dotted with an IPv4 prefix
// length, or in IPv6 form under 96 bits.
TEST(Cidr, MappedTextsReadBack) {
  struct Case {
    const char *in, *text, *network;
  };
  for (auto [in, text, network] :
       {Case{"::ffff:10.1.2.3/120", "10.1.2.3/24", "10.1.2.0/24"},
        Case{"::ffff:10.1.2.3/96", "10.1.2.3/0", "0.0.0.0/0"},
        Case{"::ffff:10.1.2.3/128", "10.1.2.3/32", "10.1.2.3/32"},
        Case{"::ffff:10.1.2.3/95", "::ffff:10.1.2.3/95", "::fffe:0:0/95"},
        Case{"::ffff:10.1.2.3/64", "::ffff:10.1.2.3/64", "::/64"},
        Case{"::ffff:10.1.2.3/0", "::ffff:10.1.2.3/0", "::/0"}, Case{"10.1.2.3/24", "10.1.2.3/24", "10.1.2.0/24"},
        Case{"fe80::1/64", "fe80::1/64", "fe80::/64"}}) {
    const auto p = parseCidr(in);
    ASSERT_TRUE(p.ok()) << in;
    EXPECT_EQ(p->text(), text) << in;
    EXPECT_EQ(p->networkText(), network) << in;
    for (const std::string& t : {p->text(), p->networkText()}) {
      const auto back = parseCidr(t);
      ASSERT_TRUE(back.ok()) << t;
      EXPECT_EQ(back->text(), t);
    }
  }
}

TEST(MaskOnes, NonCanonicalMasksGiveZero) {
  const uint8_t holes[] = {0xFF, 0x00, 0xFF, 0x00};
  const uint8_t gap[] = {0xFF, 0xFD, 0x00, 0x00};
  const uint8_t full[] = {0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t part[] = {0xFF, 0xFF, 0xF0, 0x00};
  EXPECT_EQ(common::net::maskOnes(holes, 4), 0);
  EXPECT_EQ(common::net::maskOnes(gap, 4), 0);
  EXPECT_EQ(common::net::maskOnes(full, 4), 32);
  EXPECT_EQ(common::net::maskOnes(part, 4), 20);
}

}  // namespace
