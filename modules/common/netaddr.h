#pragma once
// IP addresses and prefixes: parsing (dotted IPv4 without leading zeros, every standard IPv6 form,
// no zone) and text forms (dotted IPv4, RFC 5952 IPv6, IPv4-mapped addresses written dotted).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::net {

struct IpAddr {
  // Network byte order; an address parsed from dotted text uses the first 4 bytes only.
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  size_t size() const { return v4 ? 4 : 16; }
  // 127.0.0.0/8 (also IPv4-mapped) or ::1.
  bool isLoopback() const;
  // Dotted IPv4, or an IPv6 address of the IPv4-mapped form ::ffff:a.b.c.d.
  bool hasV4Form() const;
  // Dotted decimal for IPv4 and IPv4-mapped addresses, RFC 5952 otherwise.
  std::string toString() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// nullopt for anything that is not exactly one address (zones, blanks, leading zeros in IPv4).
std::optional<IpAddr> parseIp(std::string_view text);

// The host of a listening address without the brackets an IPv6 one is written in ("[::1]" -> "::1").
std::string_view unbracketed(std::string_view host);

struct Prefix {
  IpAddr addr;  // as written, host bits included
  int bits = 0;

  // Width of the address as written: 32 or 128.
  int width() const { return addr.v4 ? 32 : 128; }
  // The address with every bit after the first `bits` cleared.
  IpAddr network() const;
  // The mask bytes: 4 for IPv4, 16 for IPv6.
  IpAddr mask() const;
  // addr + "/" + bits, in a form that parseCidr reads back: an IPv4-mapped address is written
  // dotted with an IPv4 length ("::ffff:10.1.2.3/128" gives "10.1.2.3/32"); under 96 bits, which
  // name no IPv4 network, it keeps its IPv6 form ("::ffff:10.1.2.3/64").
  std::string text() const;
  // The text of network(), e.g. "192.168.1.0/24", "fe80::/64".
  std::string networkText() const;
};

// "address/prefix" with a prefix of decimal digits only, 0..width. Failure:
// Error::parse("CIDR address", text), message "invalid CIDR address: <text>".
Result<Prefix> parseCidr(std::string_view text);

// Number of leading one bits when the mask is ones followed only by zeros; 0 for any other mask.
int maskOnes(const uint8_t* mask, size_t len);

}  // namespace common::net
