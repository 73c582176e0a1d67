#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

namespace common {

namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counting as one), never lead or trail.
bool underscoreOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of a literal with an implied base.
NumberFault literalMagnitude(std::string_view s, uint64_t& out) {
  if (s.empty()) return NumberFault::Syntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumberFault::Syntax;
    }
    if (d >= base) return NumberFault::Syntax;
    if (n >= cutoff) return NumberFault::Range;
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) return NumberFault::Range;
    n = n1;
  }
  if (underscores && !underscoreOk(s0)) return NumberFault::Syntax;
  out = n;
  return NumberFault::None;
}

// The magnitude of plain decimal digits: any other character is a syntax fault, even after a
// figure that is already too large.
NumberFault decimalMagnitude(std::string_view s, uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return NumberFault::Syntax;
  uint64_t n = 0;
  for (char c : s) {
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n))
      return NumberFault::Range;
  }
  out = n;
  return NumberFault::None;
}

// Takes the sign off s: a '+' when the syntax allows it, a '-' when the result has a sign.
bool takeSign(std::string_view& s, NumberSyntax syntax, bool signedResult) {
  if (s.empty()) return false;
  if (s[0] == '+' && syntax.plusSign) {
    s.remove_prefix(1);
  } else if (s[0] == '-' && signedResult) {
    s.remove_prefix(1);
    return true;
  }
  return false;
}

template <class T>
NumberFault integer(std::string_view s, T& out, NumberSyntax syntax) {
  out = 0;
  const bool negative = takeSign(s, syntax, std::is_signed_v<T>);
  uint64_t magnitude = 0;
  const NumberFault f = syntax.literals ? literalMagnitude(s, magnitude) : decimalMagnitude(s, magnitude);
  if (f != NumberFault::None) return f;
  const auto largest = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (!negative) {
    if (magnitude > largest) return NumberFault::Range;
    out = static_cast<T>(magnitude);
  } else {
    // The most negative value has a magnitude one past the largest.
    if (magnitude > largest + 1) return NumberFault::Range;
    out = magnitude == largest + 1 ? std::numeric_limits<T>::min() : -static_cast<T>(magnitude);
  }
  return NumberFault::None;
}

template <class T>
Result<T> withError(std::string_view func, std::string_view text, T value, NumberFault f) {
  switch (f) {
    case NumberFault::None: return value;
    case NumberFault::Range: return Error::number(func, text, "value out of range");
    case NumberFault::Syntax: break;
  }
  return Error::number(func, text, "invalid syntax");
}

}  // namespace

NumberFault parseInteger(std::string_view text, uint64_t& out, NumberSyntax syntax) {
  return integer(text, out, syntax);
}
NumberFault parseInteger(std::string_view text, int64_t& out, NumberSyntax syntax) {
  return integer(text, out, syntax);
}
NumberFault parseInteger(std::string_view text, int32_t& out, NumberSyntax syntax) {
  return integer(text, out, syntax);
}

Result<uint64_t> parseUint(std::string_view text, NumberSyntax syntax) {
  uint64_t v = 0;
  const NumberFault f = integer(text, v, syntax);
  return withError("ParseUint", text, v, f);
}

Result<int32_t> parseInt(std::string_view text, NumberSyntax syntax) {
  int32_t v = 0;
  const NumberFault f = integer(text, v, syntax);
  return withError("Atoi", text, v, f);
}

Result<double> parseFloat(std::string_view text, NumberSyntax syntax) {
  std::string_view s = text;
  // from_chars reads the '-' itself and takes no '+'.
  if (!s.empty() && s[0] == '+' && syntax.plusSign) {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') s = {};
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  NumberFault f = NumberFault::None;
  if (s.empty() || end != s.data() + s.size() || ec == std::errc::invalid_argument || !std::isfinite(v))
    f = NumberFault::Syntax;
  else if (ec == std::errc::result_out_of_range) f = NumberFault::Range;
  return withError("ParseFloat", text, v, f);
}

}  // namespace common
