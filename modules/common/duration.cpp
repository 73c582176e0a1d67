#include "common/duration.h"

#include <array>
#include <limits>
#include <string>
#include <utility>

#include "common/text.h"

namespace common {
namespace {

constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

constexpr std::array<std::pair<std::string_view, uint64_t>, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
    {"\xce\xbcs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool digit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view text) { return Error::msg("time: invalid duration " + quote(text)); }

}  // namespace

Result<int64_t> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid(text);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!digit(s[0]) && s[0] != '.') return invalid(text);
    // The whole part; past the range it cannot be a duration.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      if (whole > (kMax - static_cast<uint64_t>(s[i] - '0')) / 10) return invalid(text);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool hadWhole = i > 0;
    // The fraction: digits beyond what 64 bits hold add nothing.
    uint64_t frac = 0, scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const size_t start = i;
      for (; i < s.size() && digit(s[i]); ++i) {
        if (scale > kMax / 10) continue;
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      hadFrac = i > start;
    }
    if (!hadWhole && !hadFrac) return invalid(text);
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !digit(s[u])) ++u;
    if (u == 0) return Error::msg("time: missing unit in duration " + quote(text));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    for (const auto& [name, ns] : kUnits) {
      if (name == unitText) unit = ns;
    }
    if (unit == 0) return Error::msg("time: unknown unit " + quote(unitText) + " in duration " + quote(text));
    if (whole > kMax / unit) return invalid(text);
    uint64_t v = whole * unit;
    if (frac > 0) {
      // frac / scale < 1, so this adds less than one unit.
      const long double part = static_cast<long double>(frac) * static_cast<long double>(unit) / scale;
      v += static_cast<uint64_t>(part);
      if (v > kMax) return invalid(text);
    }
    if (v > kMax - total) return invalid(text);
    total += v;
  }
  const auto value = static_cast<int64_t>(total);
  return neg ? -value : value;
}

}  // namespace common
