#include "hostfacts/sysinfo/numbers.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace hostfacts::sysinfo {

namespace {

template <class T>
common::Result<T> parseWith(std::string_view func, std::string_view text) {
  T v{};
  std::string_view s = text;
  // from_chars takes no plus sign; the kernel never writes one, but a "+5" is still a number.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || end != s.data() + s.size() || ec == std::errc::invalid_argument)
    return common::Error::number(func, text, "invalid syntax");
  if (ec == std::errc::result_out_of_range)
    return common::Error::number(func, text, "value out of range");
  return v;
}

}  // namespace

common::Result<uint64_t> parseUint(std::string_view text) { return parseWith<uint64_t>("ParseUint", text); }
common::Result<int32_t> parseInt(std::string_view text) { return parseWith<int32_t>("Atoi", text); }

common::Result<double> parseFloat(std::string_view text) {
  auto r = parseWith<double>("ParseFloat", text);
  if (r && !std::isfinite(*r)) return common::Error::number("ParseFloat", text, "invalid syntax");
  return r;
}

}  // namespace hostfacts::sysinfo
