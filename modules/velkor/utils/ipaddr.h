#pragma once
// The asio form of an address of common::net.

#include <cstring>

#include <asio/ip/address.hpp>

#include "common/netaddr.h"

namespace velkor {

inline asio::ip::address toAsio(const common::net::IpAddr& ip) {
  if (ip.v4) return asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), ip.bytes.data(), b.size());
  return asio::ip::address_v6(b);
}

}  // namespace velkor
