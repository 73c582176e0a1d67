// The forms `-h` takes for WS-Management, and the ones refused before anything is contacted.
#include <gtest/gtest.h>

#include "wmifacts/metrics/wsaddress.h"

namespace {

TEST(WsAddress, Forms) {
  struct Case {
    const char* text;
    const char* url;
    bool plain;
  } cases[] = {
      {"winhost", "http://winhost:5985/wsman", true},
      {"10.0.0.5", "http://10.0.0.5:5985/wsman", true},
      {"fe80::1", "http://[fe80::1]:5985/wsman", true},
      {"winhost:8985", "http://winhost:8985/wsman", false},
      {"[fe80::1]:5986", "http://[fe80::1]:5986/wsman", false},
      {"http://winhost", "http://winhost:5985/wsman", false},
      {"https://winhost", "https://winhost:5986/wsman", false},
      {"HTTPS://winhost:443/wsman/x", "https://winhost:443/wsman/x", false},
      {"https://[::1]/", "https://[::1]:5986/", false},
  };
  for (const auto& c : cases) {
    auto ep = wmifacts::parseWsAddress(c.text);
    ASSERT_TRUE(ep) << c.text << ": " << ep.error().message();
    EXPECT_EQ(ep->url(), c.url) << c.text;
    EXPECT_EQ(ep->plainHost, c.plain) << c.text;
  }
}

// The one query an address may carry: the mechanism, on every form.
TEST(WsAddress, AuthQuery) {
  struct Case {
    const char* text;
    const char* url;
    const char* auth;
    bool plain;
  } cases[] = {
      {"winhost", "http://winhost:5985/wsman", "", true},
      {"winhost?auth=kerberos", "http://winhost:5985/wsman", "kerberos", true},
      {"winhost:8985?auth=ntlm", "http://winhost:8985/wsman", "ntlm", false},
      {"[fe80::1]:5986?auth=ntlm", "http://[fe80::1]:5986/wsman", "ntlm", false},
      {"https://winhost/wsman?auth=kerberos", "https://winhost:5986/wsman", "kerberos", false},
      {"https://winhost?auth=kerberos", "https://winhost:5986/wsman", "kerberos", false},
  };
  for (const auto& c : cases) {
    auto ep = wmifacts::parseWsAddress(c.text);
    ASSERT_TRUE(ep) << c.text << ": " << ep.error().message();
    EXPECT_EQ(ep->url(), c.url) << c.text;
    EXPECT_EQ(ep->auth, c.auth) << c.text;
    EXPECT_EQ(ep->plainHost, c.plain) << c.text;
  }
}

TEST(WsAddress, Refusals) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"ftp://winhost", "only http and https are spoken"},
      {"http://bob@winhost", "a user part is not taken (use -u)"},
      {"http://winhost/wsman?x=1", "a query or fragment is not taken (but auth=kerberos or auth=ntlm)"},
      {"http://winhost#f", "a query or fragment is not taken (but auth=kerberos or auth=ntlm)"},
      {"winhost?auth=basic", "a query or fragment is not taken (but auth=kerberos or auth=ntlm)"},
      {"winhost?auth=kerberos&x=1", "a query or fragment is not taken (but auth=kerberos or auth=ntlm)"},
      {"winhost:0", "port out of range"},
      {"winhost:65536", "port out of range"},
      {"winhost:", "empty port"},
      {"[fe80::1", "unclosed bracket"},
      {"[10.0.0.1]:80", "not an IPv6 address in brackets"},
      {"fe80::zz", "not an IPv6 address"},
      {"win host", "not a host name or address"},
      {"http://", "not a host name or address"},
  };
  for (const auto& c : cases) {
    auto ep = wmifacts::parseWsAddress(c.text);
    ASSERT_FALSE(ep) << c.text;
    EXPECT_EQ(ep.error().message(), std::string("invalid WS-Management address \"") + c.text + "\": " + c.why)
        << c.text;
  }
}

}  // namespace
