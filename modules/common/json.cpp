#include "common/json.h"

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace common::json {

namespace {

// ASCII that needs no escape.
constexpr bool plainChar(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of characters written as they are go in whole.
    size_t plain = i;
    while (plain < s.size() && plainChar(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[b >> 4];
          out += hex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = decodeRune(s.substr(i), r);
    if (n == 1 && r == 0xFFFD) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Line and paragraph separators break JavaScript string literals.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::optional<std::string> formatFloat(double v) {
  if (std::isnan(v) || std::isinf(v)) return std::nullopt;
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // Two-digit negative exponents lose their leading zero: 3.2e-07 is written 3.2e-7.
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (stack_.back()) out_ += ',';
    stack_.back() = true;
  }
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back(false);
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  if (!stack_.empty()) stack_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back(false);
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  if (!stack_.empty()) stack_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  beforeValue();
  appendString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::str(std::string_view s) {
  beforeValue();
  appendString(out_, s);
  return *this;
}

Writer& Writer::i64(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::f64(double v) {
  beforeValue();
  auto s = formatFloat(v);
  if (!s) {
    if (error_.empty()) {
      error_ = "json: unsupported value: ";
      error_ += std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    }
    out_ += '0';
    return *this;
  }
  out_ += *s;
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

Writer& Writer::strings(const std::optional<std::vector<std::string>>& list) {
  if (!list) return null();
  beginArray();
  for (const auto& s : *list) str(s);
  return endArray();
}

}  // namespace common::json
