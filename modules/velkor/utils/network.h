#pragma once
// Expansion of a range text ("192.168.10.0/24") into the host addresses a scan probes. The
// addresses come one at a time, so a scan holds only the addresses it has in flight.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/netaddr.h"

namespace velkor::utils {

// Ranges of more addresses than this are refused: the walk of a short prefix would not end in
// any useful time (and a /0 never ends by itself).
inline constexpr uint64_t kMaxRangeAddresses = uint64_t{1} << 24;

// Adds one to the address in place, carrying towards the first byte; all ones wraps to all zeros.
void inc(common::net::IpAddr& ip);

// The host addresses of one range in ascending order: every address of the network except the
// network address itself and the highest one. A single-address range (/32, /128) yields that
// address. Not thread-safe: one task draws from it.
class IpRange {
 public:
  // The next address, nullopt once the range is exhausted.
  std::optional<common::net::IpAddr> next();
  // The same as text (dotted IPv4, RFC 5952 IPv6).
  std::optional<std::string> nextText();
  // Addresses not yet drawn.
  uint64_t remaining() const { return remaining_; }

 private:
  friend common::Result<IpRange> CidrIPsRange(std::string_view cidr);
  common::net::IpAddr cur_;
  uint64_t remaining_ = 0;
};

// Parses the range text exactly as given (no trimming). Errors: the parse error
// ("invalid CIDR address: <text>", {"Type":"CIDR address","Text":...}) or, above
// kMaxRangeAddresses, "CIDR range too large: <text> (more than 16777216 addresses)" with the JSON
// form {"Text":...,"Limit":16777216}.
common::Result<IpRange> CidrIPsRange(std::string_view cidr);

}  // namespace velkor::utils
