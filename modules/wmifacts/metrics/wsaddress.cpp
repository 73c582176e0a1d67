#include "wmifacts/metrics/wsaddress.h"

#include <algorithm>
#include <cctype>

#include "common/netaddr.h"
#include "common/numbers.h"
#include "common/text.h"

namespace wmifacts {

using common::Error;
using common::Result;

namespace {

Error invalid(std::string_view text, std::string_view why) {
  return Error::msg("invalid WS-Management address " + common::quote(text) + ": " + std::string(why));
}

bool validHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string WsEndpoint::url() const {
  return std::string(https ? "https" : "http") + "://" + bracketed(host) + ":" + std::to_string(port) + path;
}

std::string WsEndpoint::display() const { return bracketed(host) + ":" + std::to_string(port); }

Result<WsEndpoint> parseWsAddress(std::string_view text) {
  WsEndpoint ep;
  std::string_view rest = text;
  constexpr std::string_view kNoQuery = "a query or fragment is not taken (but auth=kerberos or auth=ntlm)";
  if (rest.find('#') != std::string_view::npos) return invalid(text, kNoQuery);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    if (query == "auth=kerberos") ep.auth = "kerberos";
    else if (query == "auth=ntlm") ep.auth = "ntlm";
    else return invalid(text, kNoQuery);
    rest = rest.substr(0, q);
  }
  bool url = false;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    std::string scheme(rest.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "https") ep.https = true;
    else if (scheme != "http") return invalid(text, "only http and https are spoken");
    ep.port = ep.https ? 5986 : 5985;
    rest = rest.substr(sep + 3);
    url = true;
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
      ep.path = std::string(rest.substr(slash));
      rest = rest.substr(0, slash);
    }
    if (rest.find('@') != std::string_view::npos) return invalid(text, "a user part is not taken (use -u)");
  }
  std::string_view portText;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return invalid(text, "unclosed bracket");
    ep.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid(text, "text after the bracketed address");
      portText = after.substr(1);
      if (portText.empty()) return invalid(text, "empty port");
    }
    auto ip = common::net::parseIp(ep.host);
    if (!ip || ip->v4) return invalid(text, "not an IPv6 address in brackets");
  } else if (std::count(rest.begin(), rest.end(), ':') >= 2) {
    // Unbracketed with two colons or more: an IPv6 address, no port.
    ep.host = std::string(rest);
    if (!common::net::parseIp(ep.host)) return invalid(text, "not an IPv6 address");
  } else {
    size_t colon = rest.find(':');
    ep.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = rest.substr(colon + 1);
      if (portText.empty()) return invalid(text, "empty port");
    }
    if (!validHostName(ep.host) && !common::net::parseIp(ep.host))
      return invalid(text, "not a host name or address");
  }
  if (ep.host.empty()) return invalid(text, "no host");
  if (!portText.empty()) {
    auto p = common::parseUint(portText);
    if (!p || *p == 0 || *p > 65535) return invalid(text, "port out of range");
    ep.port = static_cast<int>(*p);
  }
  ep.plainHost = !url && portText.empty();
  return ep;
}

}  // namespace wmifacts
