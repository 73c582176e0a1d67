#include "velkor/utils/network.h"

#include "common/json.h"

namespace velkor::utils {

void inc(common::net::IpAddr& ip) {
  for (size_t i = ip.size(); i-- > 0;) {
    if (++ip.bytes[i] != 0) return;
  }
}

std::optional<common::net::IpAddr> IpRange::next() {
  if (remaining_ == 0) return std::nullopt;
  common::net::IpAddr out = cur_;
  inc(cur_);
  --remaining_;
  return out;
}

std::optional<std::string> IpRange::nextText() {
  auto ip = next();
  if (!ip) return std::nullopt;
  return ip->toString();
}

namespace {

common::Error tooLarge(std::string_view cidr) {
  common::json::Writer w;
  w.beginObject().field("Text", cidr).key("Limit").u64(kMaxRangeAddresses).endObject();
  return common::Error::withJson("CIDR range too large: " + std::string(cidr) + " (more than " +
                                     std::to_string(kMaxRangeAddresses) + " addresses)",
                                 w.take());
}

}  // namespace

common::Result<IpRange> CidrIPsRange(std::string_view cidr) {
  auto prefix = common::net::parseCidr(cidr);
  if (!prefix) return prefix.error();
  const int hostBits = prefix->width() - prefix->bits;
  if (hostBits > 24) return tooLarge(cidr);

  const uint64_t walked = uint64_t{1} << hostBits;
  IpRange r;
  r.cur_ = prefix->network();
  if (walked == 1) {
    r.remaining_ = 1;
  } else {
    // The network address and the highest address are not hosts.
    inc(r.cur_);
    r.remaining_ = walked - 2;
  }
  return r;
}

}  // namespace velkor::utils
