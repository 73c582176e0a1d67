#pragma once
#include <string>
#include <string_view>

#include "common/error.h"

namespace wmifacts {

// "192.168.10.23/24" -> "192.168.10.0/24", "fe80::1/64" -> "fe80::/64"; the CIDR parser's error
// for anything else.
common::Result<std::string> CidrNetworkIp(std::string_view cidr);

}  // namespace wmifacts
