// NTLMv2 against the published test vectors of MS-NLMP (user "User", domain
// "Domain", password "Password", server challenge 0123456789abcdef, client challenge aa..aa, time
// 0, random session key 55..55), then the session's sealing in both directions and its tampering.
#include <gtest/gtest.h>

#include <functional>

#include "wmifacts/wsman/ntlm.h"

namespace wsman::ntlm {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

const Bytes kServerChallenge = hex("0123456789abcdef");
const Bytes kClientChallenge = hex("aaaaaaaaaaaaaaaa");
const Bytes kRandomSessionKey = hex("55555555555555555555555555555555");
constexpr uint32_t kVectorFlags = 0xe28a8233;

// The target info of the vectors: NetBIOS domain "Domain", NetBIOS server "Server".
Bytes vectorAvPairs() {
  Bytes b;
  auto pair = [&](uint16_t id, std::string_view text) {
    Bytes v = utf16le(text);
    b.push_back(static_cast<uint8_t>(id));
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(v.size()));
    b.push_back(0);
    b.insert(b.end(), v.begin(), v.end());
  };
  pair(kAvNbDomainName, "Domain");
  pair(kAvNbComputerName, "Server");
  b.insert(b.end(), {0, 0, 0, 0});
  return b;
}

// The CHALLENGE message of the vectors: target name "Domain", then the target info.
Bytes vectorChallenge() {
  Bytes name = utf16le("Domain"), info = vectorAvPairs();
  Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0};
  auto le16 = [&](size_t v) { m.insert(m.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto le32 = [&](size_t v) {
    m.insert(m.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  };
  le16(name.size());
  le16(name.size());
  le32(56);
  le32(kVectorFlags);
  m.insert(m.end(), kServerChallenge.begin(), kServerChallenge.end());
  m.insert(m.end(), 8, 0);
  le16(info.size());
  le16(info.size());
  le32(56 + name.size());
  m.insert(m.end(), {6, 0, 0x70, 0x17, 0, 0, 0, 0x0f});
  m.insert(m.end(), name.begin(), name.end());
  m.insert(m.end(), info.begin(), info.end());
  return m;
}

Bytes responseKey() { return *ntowfV2("Password", "User", "Domain"); }

V2Responses vectorResponses() {
  return *v2Responses(responseKey(), kServerChallenge, kClientChallenge, 0, vectorAvPairs());
}

Bytes seal(Session& s, Bytes msg, Bytes* sig) {
  *sig = *s.seal(msg);
  return msg;
}

TEST(NtlmVectors, KeysResponsesAndSealing) {
  struct Case {
    const char* what;
    std::function<Bytes()> got;
    const char* want;
  };
  Bytes plaintext = utf16le("Plaintext");
  auto clientSession = [] { return Session::make(kRandomSessionKey, kVectorFlags, Session::Side::Client).value(); };
  Bytes signature;
  const Case cases[] = {
      {"NTOWFv1", [] { return *ntowfV1("Password"); }, "a4f49c406510bdcab6824ee7c30fd852"},
      {"NTOWFv2", [] { return responseKey(); }, "0c868a403bfd7a93a3001ef22ef02e3f"},
      {"LMv2 response", [] { return vectorResponses().lm; }, "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"},
      {"NTProofStr", [] { return vectorResponses().ntProofStr; }, "68cd0ab851e51c96aabc927bebef6a1c"},
      {"session base key", [] { return vectorResponses().sessionBaseKey; }, "8de40ccadbc14a82f15cb0ad0de95ca3"},
      {"encrypted session key", [] { return *rc4Once(vectorResponses().sessionBaseKey, kRandomSessionKey); },
       "c5dad2544fc9799094ce1ce90bc9d03e"},
      {"client sealing key", [&] { return clientSession().sealKeyOut(); }, "59f600973cc4960a25480a7c196e4c58"},
      {"client signing key", [&] { return clientSession().signKeyOut(); }, "4788dc861b4782f35d43fd98fe1a2d39"},
      {"sealed data",
       [&] {
         auto s = clientSession();
         return seal(s, plaintext, &signature);
       },
       "54e50165bf1936dc996020c1811b0f06fb5f"},
      {"signature",
       [&] {
         auto s = clientSession();
         seal(s, plaintext, &signature);
         return signature;
       },
       "01000000 7fb38ec5c55d4976 00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got(), hex(c.want)) << c.what;
}

// The AUTHENTICATE message over the vectors' challenge carries the vectors' responses and key.
TEST(NtlmVectors, AuthenticateMessageCarriesThem) {
  ClientOptions o;
  o.account = {"User", "Domain"};
  o.responseKeyNt = responseKey();
  o.clientChallenge = kClientChallenge;
  o.exportedSessionKey = kRandomSessionKey;
  o.time = 0;
  Client client(o);
  client.negotiate();
  auto m = client.authenticate(vectorChallenge());
  ASSERT_TRUE(m) << m.error().message();
  auto field = [&](size_t at) {
    size_t len = (*m)[at] | ((*m)[at + 1] << 8);
    size_t off = (*m)[at + 4] | ((*m)[at + 5] << 8);
    const auto from = m->begin() + static_cast<std::ptrdiff_t>(off);
    return Bytes(from, from + static_cast<std::ptrdiff_t>(len));
  };
  EXPECT_EQ(field(12), hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
  Bytes nt = field(20);
  ASSERT_GE(nt.size(), 16u);
  EXPECT_EQ(Bytes(nt.begin(), nt.begin() + 16), hex("68cd0ab851e51c96aabc927bebef6a1c"));
  EXPECT_EQ(field(28), utf16le("Domain"));
  EXPECT_EQ(field(36), utf16le("User"));
  EXPECT_EQ(field(52), hex("c5dad2544fc9799094ce1ce90bc9d03e"));
  // Without a server timestamp no MIC is claimed: the MIC field stays zero.
  EXPECT_EQ(Bytes(m->begin() + 72, m->begin() + 88), Bytes(16, 0));
  EXPECT_EQ(client.exportedSessionKey(), kRandomSessionKey);
}

TEST(Ntlm, AccountForms) {
  struct Case {
    const char* text;
    const char* user;
    const char* domain;
  } cases[] = {
      {"CORP\\alice", "alice", "CORP"},
      {"alice@corp.example", "alice@corp.example", ""},
      {"Administrator", "Administrator", ""},
  };
  for (const auto& c : cases) {
    Account a = parseAccount(c.text);
    EXPECT_EQ(a.user, c.user) << c.text;
    EXPECT_EQ(a.domain, c.domain) << c.text;
  }
  EXPECT_EQ(upperName("jörg.ß"), "JÖRG.ß");
  EXPECT_EQ(utf16le("a\xF0\x9F\x98\x80"), hex("6100 3dd8 00de"));
}

TEST(Ntlm, ChallengeBoundsAreChecked) {
  Bytes good = vectorChallenge();
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"too short", [](Bytes& m) { m.erase(m.begin() + 40, m.end()); }},
      {"not a challenge", [](Bytes& m) { m[8] = 3; }},
      {"target info past the end", [](Bytes& m) { m[44] = 0xF0; }},
      {"target info longer than the message", [](Bytes& m) { m[40] = 0xFF; }},
      {"AV pair past its block", [](Bytes& m) { m[56 + 12 + 2] = 0x7F; }},
      {"no end of list",
       [](Bytes& m) {
         m.erase(m.end() - 4, m.end());
         m[40] -= 4;
       }},
  };
  ASSERT_TRUE(parseChallenge(good));
  for (const auto& c : cases) {
    Bytes m = good;
    c.spoil(m);
    auto r = parseChallenge(m);
    EXPECT_FALSE(r) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().message().rfind("malformed NTLM challenge: ", 0), 0u) << r.error().message();
    }
  }
}

// A server timestamp makes the client send a zero LM response and a MIC over all three messages.
TEST(Ntlm, TimestampBringsMic) {
  Bytes ch = vectorChallenge();
  // Insert a timestamp pair before the end of the list and fix the lengths.
  Bytes ts = {7, 0, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  ch.insert(ch.end() - 4, ts.begin(), ts.end());
  ch[40] = static_cast<uint8_t>(ch[40] + ts.size());
  ch[42] = ch[40];
  ClientOptions o;
  o.account = {"User", "Domain"};
  o.responseKeyNt = responseKey();
  o.exportedSessionKey = kRandomSessionKey;
  Client client(o);
  Bytes neg = client.negotiate();
  auto m = client.authenticate(ch);
  ASSERT_TRUE(m) << m.error().message();
  size_t lmOff = (*m)[16] | ((*m)[17] << 8);
  EXPECT_EQ(Bytes(m->begin() + lmOff, m->begin() + lmOff + 24), Bytes(24, 0));
  Bytes zeroed = *m;
  std::fill(zeroed.begin() + 72, zeroed.begin() + 88, 0);
  Bytes all = neg;
  all.insert(all.end(), ch.begin(), ch.end());
  all.insert(all.end(), zeroed.begin(), zeroed.end());
  EXPECT_EQ(Bytes(m->begin() + 72, m->begin() + 88), *hmacMd5(kRandomSessionKey, all));
}

TEST(NtlmSession, BothDirectionsAndTampering) {
  auto pair = [] {
    return std::pair{Session::make(kRandomSessionKey, kVectorFlags, Session::Side::Client).value(),
                     Session::make(kRandomSessionKey, kVectorFlags, Session::Side::Server).value()};
  };
  {
    auto [client, server] = pair();
    for (const std::string& text :
         {std::string("first request"), std::string("second request"), std::string(70000, 'x')}) {
      Bytes up(text.begin(), text.end()), sig;
      sig = *client.seal(up);
      ASSERT_TRUE(server.unseal(up, sig));
      EXPECT_EQ(std::string(up.begin(), up.end()), text);
      Bytes down(text.begin(), text.end());
      sig = *server.seal(down);
      ASSERT_TRUE(client.unseal(down, sig));
      EXPECT_EQ(std::string(down.begin(), down.end()), text);
    }
  }
  struct Case {
    const char* what;
    std::function<void(Bytes& msg, Bytes& sig)> spoil;
  } cases[] = {
      {"flipped byte in the body", [](Bytes& m, Bytes&) { m[3] ^= 1; }},
      {"flipped byte in the checksum", [](Bytes&, Bytes& s) { s[6] ^= 0x80; }},
      {"wrong sequence number", [](Bytes&, Bytes& s) { s[12] = 1; }},
      {"short signature", [](Bytes&, Bytes& s) { s.pop_back(); }},
      {"truncated body", [](Bytes& m, Bytes&) { m.pop_back(); }},
  };
  for (const auto& c : cases) {
    auto [client, server] = pair();
    Bytes msg = utf16le("a reply from the host"), sig = *server.seal(msg);
    c.spoil(msg, sig);
    EXPECT_FALSE(client.unseal(msg, sig)) << c.what;
    // A session that saw a forged message takes nothing more.
    Bytes next = utf16le("next"), nextSig = *server.seal(next);
    EXPECT_FALSE(client.unseal(next, nextSig)) << c.what;
  }
}

TEST(Ntlm, ChannelBindingHashCoversTheCertificateHash) {
  Bytes certHash(32, 0xAB);
  Bytes expectInput(16, 0);
  std::string app = "tls-server-end-point:";
  expectInput.insert(expectInput.end(), {uint8_t(app.size() + 32), 0, 0, 0});
  expectInput.insert(expectInput.end(), app.begin(), app.end());
  expectInput.insert(expectInput.end(), certHash.begin(), certHash.end());
  EXPECT_EQ(*channelBindingHash(certHash), *md5(expectInput));
  EXPECT_NE(*channelBindingHash(certHash), *channelBindingHash(Bytes(32, 0xAC)));
}

}  // namespace
}  // namespace wsman::ntlm
