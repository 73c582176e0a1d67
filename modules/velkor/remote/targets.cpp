#include "velkor/remote/targets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace velkor::remote {
namespace {

std::string lowerWithoutDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Letters, digits, '-' and '_' in labels of 1 to 63, 253 in all; a label neither starts nor ends
// with '-'.
bool isDnsName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    start = end + 1;
  }
  // All digits and dots is an address that did not parse, not a name.
  return !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; });
}

}  // namespace

std::optional<Target> parseTarget(std::string_view text) {
  std::string_view bare = text;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
    auto ip = common::net::parseIp(bare);
    if (!ip || ip->v4) return std::nullopt;
    return Target{std::string(bare), ip};
  }
  if (auto ip = common::net::parseIp(bare)) return Target{ip->v4 ? ip->toString() : std::string(bare), ip};
  std::string name = lowerWithoutDot(bare);
  if (!isDnsName(name)) return std::nullopt;
  return Target{name, std::nullopt};
}

common::Status AllowedTargets::add(std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) {
    auto p = common::net::parseCidr(entry);
    if (!p) return p.error();
    ranges_.push_back(*p);
    return common::okStatus();
  }
  if (auto ip = common::net::parseIp(common::net::unbracketed(entry))) {
    ranges_.push_back(common::net::Prefix{*ip, ip->v4 ? 32 : 128});
    return common::okStatus();
  }
  const bool wild = entry.rfind("*.", 0) == 0;
  std::string name = lowerWithoutDot(wild ? entry.substr(2) : entry);
  if (!isDnsName(name))
    return common::Error::msg("not a host name, *.suffix or address range: " + std::string(entry));
  if (wild) suffixes_.push_back("." + name);
  else names_.push_back(std::move(name));
  return common::okStatus();
}

bool AllowedTargets::allows(const Target& t) const {
  if (t.ip) {
    for (const auto& r : ranges_) {
      // A mapped ::ffff:a.b.c.d is an IPv6 address here: a v4 range does not cover it.
      if (r.addr.v4 != t.ip->v4) continue;
      common::net::Prefix asked{*t.ip, r.bits};
      if (asked.network() == r.network()) return true;
    }
    return false;
  }
  if (std::find(names_.begin(), names_.end(), t.name) != names_.end()) return true;
  return std::any_of(suffixes_.begin(), suffixes_.end(), [&](const std::string& s) {
    return t.name.size() > s.size() && t.name.compare(t.name.size() - s.size(), s.size(), s) == 0;
  });
}

std::string transportAddress(std::string_view form, const Target& t) {
  constexpr std::string_view kSlot = "{target}";
  const bool bracket = t.ip && !t.ip->v4 && form != kSlot;
  std::string out;
  size_t at = 0;
  while (true) {
    size_t slot = form.find(kSlot, at);
    out.append(form.substr(at, slot == std::string_view::npos ? std::string_view::npos : slot - at));
    if (slot == std::string_view::npos) break;
    const bool written = slot > 0 && form[slot - 1] == '[';
    out += bracket && !written ? "[" + t.name + "]" : t.name;
    at = slot + kSlot.size();
  }
  return out;
}

std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text) {
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  double total = 0;
  std::string_view s = text;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
    if (n == 0 || s.substr(0, n) == ".") return std::nullopt;
    std::string number(s.substr(0, n));
    if (std::count(number.begin(), number.end(), '.') > 1) return std::nullopt;
    s.remove_prefix(n);
    // The longest unit that matches ("ms" before "m").
    std::optional<double> scale;
    size_t unitLen = 0;
    for (const auto& [unit, f] : kUnits) {
      if (s.rfind(unit, 0) == 0 && unit.size() > unitLen) {
        scale = f;
        unitLen = unit.size();
      }
    }
    if (!scale) return std::nullopt;
    s.remove_prefix(unitLen);
    total += std::strtod(number.c_str(), nullptr) * *scale;
  }
  if (!std::isfinite(total) || total > 1e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(total)));
}

}  // namespace velkor::remote
