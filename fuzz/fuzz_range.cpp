// Range texts: the prefix parser and the expansion into host addresses. A text gives a range, the
// parse error or the too-large error; a bounded number of addresses is drawn from each range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "common/netaddr.h"
#include "velkor/utils/network.h"

namespace {

using common::net::IpAddr;

constexpr int kDraws = 300;

using fuzz::check;

bool samePrefix(const IpAddr& a, const IpAddr& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int bit = 7 - i % 8;
    if (((a.bytes[i / 8] >> bit) & 1) != ((b.bytes[i / 8] >> bit) & 1)) return false;
  }
  return true;
}

bool less(const IpAddr& a, const IpAddr& b) { return std::memcmp(a.bytes.data(), b.bytes.data(), a.size()) < 0; }

// The text form reads back as the same address (an IPv4-mapped one as its dotted IPv4 form).
void checkText(const IpAddr& ip) {
  const std::string text = ip.toString();
  auto back = common::net::parseIp(text);
  check(back.has_value(), "an address's text parses");
  if (ip.v4 || !ip.hasV4Form()) {
    check(*back == ip, "an address's text reads back as the address");
  } else {
    check(back->v4 && std::memcmp(back->bytes.data(), ip.bytes.data() + 12, 4) == 0,
          "a mapped address's text reads back as its IPv4 address");
  }
  check(back->toString() == text, "the text form is canonical");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ip = common::net::parseIp(text)) checkText(*ip);

  auto prefix = common::net::parseCidr(text);
  if (prefix) {
    check(prefix->bits >= 0 && prefix->bits <= prefix->width(), "the prefix fits the address");
    checkText(prefix->addr);
    const std::string net = prefix->networkText();
    auto again = common::net::parseCidr(net);
    check(again.ok(), "the network text parses");
    check(again->networkText() == net, "the network text reads back as the same network");
    const std::string own = prefix->text();
    auto back = common::net::parseCidr(own);
    check(back.ok() && back->text() == own, "the prefix text reads back as itself");
  } else {
    check(prefix.error().message() == "invalid CIDR address: " + std::string(text),
          "the parse error names the text");
  }

  auto range = velkor::utils::CidrIPsRange(text);
  if (!prefix) {
    check(!range.ok() && range.error().message() == prefix.error().message(),
          "a text that does not parse is the parse error");
    return 0;
  }
  const int hostBits = prefix->width() - prefix->bits;
  if (hostBits > 24) {
    check(!range.ok(), "a range above the bound is refused");
    check(
        range.error().message() == "CIDR range too large: " + std::string(text) + " (more than 16777216 addresses)",
        "the too-large error names the text and the bound");
    return 0;
  }
  check(range.ok(), "a range within the bound expands");
  const uint64_t walked = uint64_t{1} << hostBits;
  const uint64_t expect = walked == 1 ? 1 : walked - 2;
  check(range->remaining() == expect, "the range holds its host addresses");
  check(range->remaining() <= velkor::utils::kMaxRangeAddresses, "never more than the bound");

  const IpAddr network = prefix->network();
  std::optional<IpAddr> prev;
  for (int i = 0; i < kDraws; ++i) {
    const uint64_t before = range->remaining();
    auto ip = range->next();
    if (!ip) {
      check(before == 0, "the range ends only when nothing remains");
      break;
    }
    check(range->remaining() == before - 1, "each address counts down");
    check(ip->v4 == network.v4, "addresses keep the family of the range");
    check(samePrefix(*ip, network, prefix->bits), "addresses lie inside the network");
    if (walked > 1) check(!(*ip == network), "the network address is not a host");
    if (prev) check(less(*prev, *ip), "addresses ascend");
    if (i < 4) checkText(*ip);
    prev = ip;
  }
  return 0;
}
