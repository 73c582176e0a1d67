// The encrypted body of HTTP requests and replies: a round trip through both sides' sessions, and
// replies that are tampered with or framed wrongly.
#include <gtest/gtest.h>

#include <functional>

#include "wmifacts/wsman/framing.h"
#include "wmifacts/wsman/ntlm.h"

namespace wsman {
namespace {

using ntlm::Session;

constexpr uint32_t kFlags = ntlm::kUnicode | ntlm::kNtlm | ntlm::kSign | ntlm::kSeal | ntlm::kAlwaysSign |
                            ntlm::kExtendedSessionSecurity | ntlm::k128 | ntlm::kKeyExchange;
const Bytes kKey(16, 0x42);

Session side(Session::Side s) { return Session::make(kKey, kFlags, s).value(); }

TEST(Framing, RoundTripInBothDirections) {
  Session client = side(Session::Side::Client), server = side(Session::Side::Server);
  const std::string xml = "<s:Envelope>a request</s:Envelope>";
  auto body = encryptBody(client, xml);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->rfind("--Encrypted Boundary\r\n\tContent-Type: application/HTTP-SPNEGO-session-encrypted\r\n"
                        "\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=34\r\n"
                        "--Encrypted Boundary\r\n\tContent-Type: application/octet-stream\r\n\x10\0\0\0",
                        0),
            0u);
  EXPECT_EQ(body->find(xml), std::string::npos);
  auto plain = decryptBody(server, *body);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, xml);
  // The sealed bytes may hold the boundary text itself.
  std::string tricky = "--Encrypted Boundary--\r\n inside";
  auto down = encryptBody(server, tricky);
  ASSERT_TRUE(down);
  auto back = decryptBody(client, *down);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, tricky);
  EXPECT_TRUE(isEncryptedContentType(kEncryptedContentType));
  EXPECT_TRUE(
      isEncryptedContentType("multipart/encrypted;protocol=\"application/"
                             "HTTP-SPNEGO-session-encrypted\";boundary=\"Encrypted Boundary\""));
  EXPECT_FALSE(isEncryptedContentType("application/soap+xml;charset=UTF-8"));
}

TEST(Framing, TamperedOrMisframedRepliesAreErrors) {
  const std::string xml = "<s:Envelope>the reply</s:Envelope>";
  size_t dataAt = 0;
  {
    Session s = side(Session::Side::Server);
    std::string b = *encryptBody(s, xml);
    dataAt = b.find("octet-stream\r\n") + 14;
  }
  struct Case {
    const char* what;
    std::function<void(std::string&)> spoil;
    const char* error;
  } cases[] = {
      {"a flipped byte in the sealed data", [&](std::string& b) { b[dataAt + 4 + 16 + 3] ^= 1; },
       "NTLM signature check failed"},
      {"a flipped byte in the signature", [&](std::string& b) { b[dataAt + 4 + 8] ^= 1; },
       "NTLM signature check failed"},
      {"a length prefix past the end", [&](std::string& b) { b[dataAt + 1] = 0x7f; },
       "malformed encrypted reply: signature length out of range"},
      {"a zero length prefix", [&](std::string& b) { b[dataAt] = 0; },
       "malformed encrypted reply: signature length out of range"},
      {"a wrong original length", [](std::string& b) { b.replace(b.find("Length=34"), 9, "Length=35"); },
       "malformed encrypted reply: original length does not match the sealed data"},
      {"an unreadable original length", [](std::string& b) { b.replace(b.find("Length=34"), 9, "Length=3x"); },
       "malformed encrypted reply: unreadable original length"},
      {"no closing boundary", [](std::string& b) { b.resize(b.size() - 3); },
       "malformed encrypted reply: no closing boundary"},
      {"a plain reply", [&](std::string& b) { b = xml; }, "malformed encrypted reply: no leading boundary"},
      {"another protocol",
       [](std::string& b) {
         b.replace(b.find("HTTP-SPNEGO-session-encrypted"), 29, "HTTP-CredSSP-session-encrypted");
       },
       "malformed encrypted reply: first part is not session-encrypted"},
      {"no second part", [](std::string& b) { b = "--Encrypted Boundary\r\n\tContent-Type: x\r\n"; },
       "malformed encrypted reply: no second part"},
  };
  for (const auto& c : cases) {
    Session server = side(Session::Side::Server), client = side(Session::Side::Client);
    std::string b = *encryptBody(server, xml);
    c.spoil(b);
    auto r = decryptBody(client, b);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace wsman
