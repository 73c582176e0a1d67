#include "common/netaddr.h"

#include <cstdio>

namespace common::net {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four decimal fields 0..255 without leading zeros.
bool parseV4(std::string_view s, uint8_t* out) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      if (n == 3) return false;
      v = v * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return false;
    out[field] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

bool parseV6(std::string_view s, uint8_t* ip) {
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    while (off < s.size()) {
      const int d = hexValue(s[off]);
      if (d < 0) break;
      if (off == 4) return false;
      acc = (acc << 4) | static_cast<uint32_t>(d);
      ++off;
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // An IPv4 address in the last 32 bits.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parseV4(s, ip + i)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // "::" must stand for at least one group.
    return false;
  }
  return true;
}

}  // namespace

bool IpAddr::hasV4Form() const {
  if (v4) return true;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

bool IpAddr::isLoopback() const {
  if (v4) return bytes[0] == 127;
  if (hasV4Form()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IpAddr::toString() const {
  char buf[64];
  if (hasV4Form()) {
    const uint8_t* b = v4 ? bytes.data() : bytes.data() + 12;
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  uint16_t groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<uint16_t>(bytes[2 * g] << 8 | bytes[2 * g + 1]);
  // The first longest run of two or more zero groups becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int e = g;
    while (e < 8 && groups[e] == 0) ++e;
    if (e - g >= 2 && e - g > bestLen) {
      bestStart = g;
      bestLen = e - g;
    }
    g = e;
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  return out;
}

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<IpAddr> parseIp(std::string_view text) {
  IpAddr a;
  for (char c : text) {
    if (c == ':') {
      if (!parseV6(text, a.bytes.data())) return std::nullopt;
      return a;
    }
    if (c == '.') break;
  }
  if (!parseV4(text, a.bytes.data())) return std::nullopt;
  a.v4 = true;
  return a;
}

IpAddr Prefix::network() const {
  IpAddr n = addr;
  const IpAddr m = mask();
  for (size_t i = 0; i < n.bytes.size(); ++i) n.bytes[i] &= m.bytes[i];
  return n;
}

IpAddr Prefix::mask() const {
  IpAddr m;
  m.v4 = addr.v4;
  int left = bits;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (left >= 8) {
      m.bytes[i] = 0xFF;
      left -= 8;
    } else if (left > 0) {
      m.bytes[i] = static_cast<uint8_t>(0xFF << (8 - left));
      left = 0;
    }
  }
  return m;
}

std::string Prefix::text() const {
  if (addr.v4 || !addr.hasV4Form()) return addr.toString() + "/" + std::to_string(bits);
  // toString writes a mapped address dotted, so the length must count IPv4 bits to read back.
  if (bits >= 96) return addr.toString() + "/" + std::to_string(bits - 96);
  return "::ffff:" + addr.toString() + "/" + std::to_string(bits);
}

std::string Prefix::networkText() const { return Prefix{network(), bits}.text(); }

Result<Prefix> parseCidr(std::string_view text) {
  const auto fail = [&] { return Error::parse("CIDR address", text); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  const auto ip = parseIp(text.substr(0, slash));
  if (!ip) return fail();
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty()) return fail();
  Prefix p;
  p.addr = *ip;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail();
    n = n * 10 + (c - '0');
    if (n > 128) return fail();
  }
  if (n > p.width()) return fail();
  p.bits = n;
  return p;
}

int maskOnes(const uint8_t* mask, size_t len) {
  int ones = 0;
  size_t i = 0;
  for (; i < len && mask[i] == 0xFF; ++i) ones += 8;
  if (i < len) {
    uint8_t b = mask[i];
    while (b & 0x80) {
      ++ones;
      b = static_cast<uint8_t>(b << 1);
    }
    if (b != 0) return 0;
    for (++i; i < len; ++i) {
      if (mask[i] != 0) return 0;
    }
  }
  return ones;
}

}  // namespace common::net
