#include "hostfacts/utils.h"

#include "common/netaddr.h"

namespace hostfacts {

common::Result<std::string> ipv4MaskString(const uint8_t* mask, size_t len) {
  if (len != 4) return common::Error::msg("ipv4Mask: len must be 4 bytes");
  return std::to_string(mask[0]) + "." + std::to_string(mask[1]) + "." + std::to_string(mask[2]) + "." +
         std::to_string(mask[3]);
}

common::Result<std::string> cidrNetworkIp(std::string_view text) {
  auto prefix = common::net::parseCidr(text);
  if (!prefix) return prefix.error();
  return prefix->networkText();
}

}  // namespace hostfacts
