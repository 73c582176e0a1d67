#include "wmifacts/utils/network.h"

#include "common/netaddr.h"

namespace wmifacts {

common::Result<std::string> CidrNetworkIp(std::string_view cidr) {
  auto p = common::net::parseCidr(cidr);
  if (!p) return p.error();
  return p->networkText();
}

}  // namespace wmifacts
