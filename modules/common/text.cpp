#include "common/text.h"

#include <cstdio>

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
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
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

// Whether a character is shown as itself in a quoted value. Controls, separators other than the
// ASCII blank, format characters, private use and noncharacters are escaped; unassigned code points
// are not told apart (that would need the Unicode tables) and are shown as themselves.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x2064) ||
      (r >= 0x2066 && r <= 0x206F) || r == 0x3000)
    return false;
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x0890 || r == 0x0891 ||
      r == 0x08E2 || r == 0x180E)
    return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A))
    return false;
  if (r >= 0xE0000 && r <= 0xE0FFF && !(r >= 0xE0100 && r <= 0xE01EF)) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, const char* prefix, unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  out += prefix;
  out += buf;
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

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    const size_t n = decodeRune(s.substr(i), r);
    if (n == 1 && r == 0xFFFD) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            appendHex(out, "\\x", r, 2);
          } else if (r < 0x10000) {
            appendHex(out, "\\u", r, 4);
          } else {
            appendHex(out, "\\U", r, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace common
