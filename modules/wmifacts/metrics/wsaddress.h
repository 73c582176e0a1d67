#pragma once
// The forms `-h` takes for WS-Management: a host name or address, HOST:PORT, [IPv6]:PORT, or an
// http or https URL with an optional port and path; each may end in the query ?auth=kerberos or
// ?auth=ntlm.

#include <string>
#include <string_view>

#include "common/error.h"

namespace wmifacts {

struct WsEndpoint {
  bool https = false;
  std::string host;  // without brackets
  int port = 5985;
  std::string path = "/wsman";
  bool plainHost = false;  // given as a bare host name or address
  std::string auth;        // "kerberos" or "ntlm" from the query ?auth=...; empty: Negotiate

  // The URL requests go to: http://host:port/path, an IPv6 host in brackets.
  std::string url() const;
  // host:port for messages, an IPv6 host in brackets.
  std::string display() const;
};

// An address that is none of the forms is an error and nothing is contacted.
common::Result<WsEndpoint> parseWsAddress(std::string_view text);

}  // namespace wmifacts
