#pragma once
// The targets a module may be asked for, and the address a target is reached at.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netaddr.h"

namespace velkor::remote {

// A target as asked: a DNS name (lower case, without a trailing dot) or an IP address.
struct Target {
  std::string name;  // the name, or the address's text
  std::optional<common::net::IpAddr> ip;
};

// nullopt for anything that is neither a DNS name nor an IP literal (IPv6 with or without brackets).
std::optional<Target> parseTarget(std::string_view text);

// Host names (exact, or "*.suffix" for the names under the suffix) and address ranges. A name is
// matched as written, never by what it resolves to; an address only by the ranges of its own family.
class AllowedTargets {
 public:
  // One entry of the list; the error says why it is not one.
  common::Status add(std::string_view entry);
  bool allows(const Target& t) const;

 private:
  std::vector<std::string> names_, suffixes_;  // suffixes with their leading dot
  std::vector<common::net::Prefix> ranges_;
};

// The transport form with each "{target}" replaced; an IPv6 target is bracketed unless the form is
// the bare target or brackets it itself.
std::string transportAddress(std::string_view form, const Target& t);

// A duration in Go's text ("10s", "1m30s", "1.5s", "250ms"); nullopt for anything else or a
// negative one.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text);

}  // namespace velkor::remote
