#include "common/text.h"

namespace common {

size_t decodeRune(std::string_view s, char32_t& r) {
  r = 0xFFFD;
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t n;
  char32_t v;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, v = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, v = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (s.size() < n) return 1;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 1;
    v = (v << 6) | (b & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 1;
  r = v;
  return n;
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    const size_t n = decodeRune(s, r);
    if (n == 1 && r == 0xFFFD) return false;
    s.remove_prefix(n);
  }
  return true;
}

namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the UTF-8 sequence that ends at s.size(), or 0 when the last byte is no rune's end.
size_t lastRune(std::string_view s, char32_t& r) {
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[s.size() - n]);
    if ((b & 0xC0) == 0x80) continue;
    if (decodeRune(s.substr(s.size() - n), r) == n) return n;
    break;
  }
  r = 0xFFFD;
  return 1;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    const size_t n = decodeRune(s, r);
    if (n == 1 && r == 0xFFFD) break;
    if (!isSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    char32_t r;
    const size_t n = lastRune(s, r);
    if (n == 1 && r == 0xFFFD) break;
    if (!isSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One piece per character, as the empty separator matches between any two.
    while (!s.empty()) {
      char32_t r;
      const size_t n = decodeRune(s, r);
      out.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace common
