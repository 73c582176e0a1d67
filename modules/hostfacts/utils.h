#pragma once
// Text forms of the address facts of the inventory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace hostfacts {

// "255.255.255.0" for the 4 bytes of an IPv4 mask; any other length is an error.
common::Result<std::string> ipv4MaskString(const uint8_t* mask, size_t len);

// The network of an address/prefix-length text, in the same notation: "192.168.1.10/24" gives
// "192.168.1.0/24". A text that does not parse gives the parser's error.
common::Result<std::string> cidrNetworkIp(std::string_view text);

}  // namespace hostfacts
