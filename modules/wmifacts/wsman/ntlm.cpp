#include "wmifacts/wsman/ntlm.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>

#include "common/text.h"

namespace wsman::ntlm {

using common::Error;
using common::Result;

namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Windows 10 build 19041, NTLM revision 15: gss-ntlmssp refuses messages without a version.
constexpr uint8_t kOurVersion[8] = {10, 0, 0x61, 0x4a, 0, 0, 0, 0x0f};

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void append(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }

uint16_t get16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t get32(ByteView b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint64_t get64(ByteView b, size_t at) { return get32(b, at) | (static_cast<uint64_t>(get32(b, at + 4)) << 32); }

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) append(out, p);
  return out;
}

// Walks AV pairs up to their end-of-list pair; false when the block is malformed.
template <class F>
bool eachAvPair(ByteView info, F&& f) {
  size_t at = 0;
  while (at + 4 <= info.size()) {
    uint16_t id = get16(info, at), len = get16(info, at + 2);
    if (at + 4 + len > info.size()) return false;
    if (id == kAvEol) return true;
    f(id, info.subspan(at + 4, len));
    at += 4 + len;
  }
  return false;
}

void putAvPair(Bytes& b, uint16_t id, ByteView value) {
  put16(b, id);
  put16(b, static_cast<uint16_t>(value.size()));
  append(b, value);
}

uint64_t fileTimeNow() {
  using namespace std::chrono;
  auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return static_cast<uint64_t>(since1970) + 116444736000000000ULL;
}

Result<Bytes> keyFor(ByteView key, std::string_view magic) {
  // The magic constants end in a NUL that the digest covers.
  Bytes data(key.begin(), key.end());
  append(data, view(magic));
  data.push_back(0);
  return md5(data);
}

}  // namespace

Bytes utf16le(std::string_view utf8) {
  Bytes out;
  out.reserve(utf8.size() * 2);
  while (!utf8.empty()) {
    char32_t r = 0;
    size_t n = common::decodeRune(utf8, r);
    utf8.remove_prefix(n);
    if (r >= 0x10000) {
      char32_t v = r - 0x10000;
      put16(out, static_cast<uint16_t>(0xD800 + (v >> 10)));
      put16(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put16(out, static_cast<uint16_t>(r));
    }
  }
  return out;
}

std::string upperName(std::string_view utf8) {
  std::string out;
  while (!utf8.empty()) {
    char32_t r = 0;
    size_t n = common::decodeRune(utf8, r);
    utf8.remove_prefix(n);
    if ((r >= 'a' && r <= 'z') || (r >= 0xE0 && r <= 0xFE && r != 0xF7)) r -= 0x20;
    common::appendRune(out, r);
  }
  return out;
}

Account parseAccount(std::string_view text) {
  if (auto slash = text.find('\\'); slash != std::string_view::npos)
    return {std::string(text.substr(slash + 1)), std::string(text.substr(0, slash))};
  return {std::string(text), {}};
}

Result<Bytes> ntowfV1(std::string_view password) {
  Bytes pw = utf16le(password);
  auto r = md4(pw);
  wipe(pw);
  return r;
}

Result<Bytes> ntowfV2(std::string_view password, std::string_view user, std::string_view domain) {
  auto v1 = ntowfV1(password);
  if (!v1) return v1;
  auto r = hmacMd5(*v1, utf16le(upperName(user) + std::string(domain)));
  wipe(*v1);
  return r;
}

Result<V2Responses> v2Responses(ByteView responseKeyNt, ByteView serverChallenge, ByteView clientChallenge,
                                uint64_t time, ByteView avPairs) {
  Bytes blob = {1, 1, 0, 0, 0, 0, 0, 0};
  put64(blob, time);
  append(blob, clientChallenge);
  put32(blob, 0);
  append(blob, avPairs);
  put32(blob, 0);

  V2Responses r;
  auto proof = hmacMd5(responseKeyNt, concat({serverChallenge, blob}));
  if (!proof) return proof.error();
  r.ntProofStr = *proof;
  r.nt = concat({*proof, blob});
  auto base = hmacMd5(responseKeyNt, *proof);
  if (!base) return base.error();
  r.sessionBaseKey = *base;
  auto lm = hmacMd5(responseKeyNt, concat({serverChallenge, clientChallenge}));
  if (!lm) return lm.error();
  r.lm = concat({*lm, clientChallenge});
  return r;
}

Result<Challenge> parseChallenge(ByteView msg) {
  auto bad = [](std::string_view why) { return Error::msg("malformed NTLM challenge: " + std::string(why)); };
  if (msg.size() < 48) return bad("too short");
  if (std::memcmp(msg.data(), kSignature, 8) != 0 || get32(msg, 8) != 2) return bad("not a challenge message");
  Challenge c;
  c.flags = get32(msg, 20);
  c.serverChallenge.assign(msg.begin() + 24, msg.begin() + 32);
  uint16_t infoLen = get16(msg, 40);
  uint32_t infoOff = get32(msg, 44);
  if (infoLen > 0) {
    if (infoOff > msg.size() || infoLen > msg.size() - infoOff) return bad("target info outside the message");
    c.targetInfo.assign(msg.begin() + infoOff, msg.begin() + infoOff + infoLen);
  }
  bool wellFormed = eachAvPair(c.targetInfo, [&](uint16_t id, ByteView v) {
    if (id == kAvTimestamp && v.size() == 8) c.timestamp = get64(v, 0);
  });
  if (!wellFormed) return bad("target info is not a list of AV pairs");
  return c;
}

Result<Bytes> channelBindingHash(ByteView certificateHash) {
  constexpr std::string_view prefix = "tls-server-end-point:";
  Bytes data;
  // Initiator and acceptor: address type and an empty address, each two 32-bit zeros.
  for (int i = 0; i < 4; ++i) put32(data, 0);
  put32(data, static_cast<uint32_t>(prefix.size() + certificateHash.size()));
  append(data, view(prefix));
  append(data, certificateHash);
  return md5(data);
}

Result<Session> Session::make(ByteView exported, uint32_t flags, Side side) {
  constexpr std::string_view c2sSign = "session key to client-to-server signing key magic constant";
  constexpr std::string_view s2cSign = "session key to server-to-client signing key magic constant";
  constexpr std::string_view c2sSeal = "session key to client-to-server sealing key magic constant";
  constexpr std::string_view s2cSeal = "session key to server-to-client sealing key magic constant";
  if (!(flags & kExtendedSessionSecurity)) return Error::msg("NTLM without extended session security");
  if (exported.size() != 16) return Error::msg("NTLM session key of the wrong length");
  // A weaker key length reaches the sealing key only.
  size_t sealLen = (flags & k128) ? 16 : (flags & k56) ? 7 : 5;
  ByteView sealBase = exported.first(sealLen);
  bool client = side == Side::Client;
  Session s;
  s.flags_ = flags;
  auto signOut = keyFor(exported, client ? c2sSign : s2cSign);
  auto signIn = keyFor(exported, client ? s2cSign : c2sSign);
  auto sealOut = keyFor(sealBase, client ? c2sSeal : s2cSeal);
  auto sealIn = keyFor(sealBase, client ? s2cSeal : c2sSeal);
  for (auto* r : {&signOut, &signIn, &sealOut, &sealIn})
    if (!*r) return r->error();
  s.signOut_ = *signOut;
  s.signIn_ = *signIn;
  s.sealOut_ = *sealOut;
  if (auto st = s.out_.init(*sealOut); !st) return st.error();
  if (auto st = s.in_.init(*sealIn); !st) return st.error();
  wipe(*sealIn);
  return s;
}

Result<Bytes> Session::mac(Rc4& handle, const Bytes& signKey, uint32_t seq, ByteView msg) {
  Bytes seqBytes;
  put32(seqBytes, seq);
  auto sum = hmacMd5(signKey, concat({seqBytes, msg}));
  if (!sum) return sum.error();
  Bytes checksum(sum->begin(), sum->begin() + 8);
  if (flags_ & kKeyExchange)
    if (auto st = handle.apply(checksum); !st) return st.error();
  Bytes sig;
  put32(sig, 1);
  append(sig, checksum);
  append(sig, seqBytes);
  return sig;
}

Result<Bytes> Session::seal(std::span<uint8_t> msg) {
  if (broken_) return Error::msg("NTLM session no longer usable");
  // The signature covers the plaintext; the RC4 stream runs over the message, then the checksum.
  Bytes plain(msg.begin(), msg.end());
  if (auto st = out_.apply(msg); !st) return st.error();
  auto sig = mac(out_, signOut_, seqOut_, plain);
  wipe(plain);
  if (!sig) return sig;
  ++seqOut_;
  return sig;
}

common::Status Session::unseal(std::span<uint8_t> msg, ByteView signature) {
  if (broken_) return Error::msg("NTLM session no longer usable");
  // Any failure below leaves the RC4 stream out of step with the peer's.
  broken_ = true;
  if (signature.size() != 16) return Error::msg("NTLM signature of the wrong length");
  if (auto st = in_.apply(msg); !st) return st;
  auto expect = mac(in_, signIn_, seqIn_, msg);
  if (!expect) return expect.error();
  if (CRYPTO_memcmp(expect->data(), signature.data(), 16) != 0) return Error::msg("NTLM signature check failed");
  ++seqIn_;
  broken_ = false;
  return common::okStatus();
}

Client::~Client() {
  wipe(opts_.responseKeyNt);
  wipe(exported_);
}

Bytes Client::negotiate() {
  uint32_t flags = kUnicode | kRequestTarget | kSign | kNtlm | kAlwaysSign | kExtendedSessionSecurity | kVersion |
                   k128 | kKeyExchange | k56;
  if (opts_.seal) flags |= kSeal;
  Bytes m(kSignature, kSignature + 8);
  put32(m, 1);
  put32(m, flags);
  // Empty domain and workstation fields pointing at the end of the fixed part.
  for (int i = 0; i < 2; ++i) {
    put16(m, 0);
    put16(m, 0);
    put32(m, 40);
  }
  append(m, kOurVersion);
  negotiateMsg_ = m;
  return m;
}

Result<Bytes> Client::authenticate(ByteView challengeMsg) {
  auto ch = parseChallenge(challengeMsg);
  if (!ch) return ch.error();
  uint32_t need = kUnicode | kNtlm | kExtendedSessionSecurity | kSign | kKeyExchange | k128;
  if (opts_.seal) need |= kSeal;
  if ((ch->flags & need) != need) return Error::msg("the server offers no NTLMv2 session security with sealing");
  flags_ = ch->flags & (negotiateMsg_.empty() ? ch->flags : get32(negotiateMsg_, 12));
  flags_ |= kVersion;

  // The blob's target info: the server's pairs, then the MIC flag and the channel bindings.
  Bytes info;
  eachAvPair(ch->targetInfo, [&](uint16_t id, ByteView v) {
    if (id != kAvFlags && id != kAvChannelBindings) putAvPair(info, id, v);
  });
  bool withMic = ch->timestamp.has_value();
  if (withMic) {
    Bytes v;
    put32(v, 0x2);
    putAvPair(info, kAvFlags, v);
  }
  if (opts_.channelBindings) putAvPair(info, kAvChannelBindings, *opts_.channelBindings);
  put32(info, 0);

  Bytes clientChallenge;
  if (opts_.clientChallenge) {
    clientChallenge = *opts_.clientChallenge;
  } else {
    auto r = randomBytes(8);
    if (!r) return r.error();
    clientChallenge = *r;
  }
  uint64_t time = ch->timestamp ? *ch->timestamp : opts_.time ? *opts_.time : fileTimeNow();
  auto resp = v2Responses(opts_.responseKeyNt, ch->serverChallenge, clientChallenge, time, info);
  if (!resp) return resp.error();
  // With a server timestamp the LM response is all zeros, as the MIC's presence demands.
  if (withMic) resp->lm.assign(24, 0);

  if (opts_.exportedSessionKey) {
    exported_ = *opts_.exportedSessionKey;
  } else {
    auto r = randomBytes(16);
    if (!r) return r.error();
    exported_ = *r;
  }
  auto encryptedKey = rc4Once(resp->sessionBaseKey, exported_);
  wipe(resp->sessionBaseKey);
  if (!encryptedKey) return encryptedKey.error();

  Bytes domain = utf16le(opts_.account.domain), user = utf16le(opts_.account.user), workstation;
  constexpr size_t kFixed = 88;
  Bytes m(kSignature, kSignature + 8);
  put32(m, 3);
  m.resize(kFixed, 0);
  size_t offset = kFixed;
  Bytes payload;
  auto field = [&](size_t at, const Bytes& value) {
    set16(m, at, static_cast<uint16_t>(value.size()));
    set16(m, at + 2, static_cast<uint16_t>(value.size()));
    set32(m, at + 4, static_cast<uint32_t>(offset));
    append(payload, value);
    offset += value.size();
  };
  field(28, domain);
  field(36, user);
  field(44, workstation);
  field(12, resp->lm);
  field(20, resp->nt);
  field(52, *encryptedKey);
  set32(m, 60, flags_);
  std::memcpy(m.data() + 64, kOurVersion, 8);
  append(m, payload);
  if (m.size() > 0xFFFF) return Error::msg("NTLM message too long");

  if (withMic) {
    auto mic = hmacMd5(exported_, concat({negotiateMsg_, challengeMsg, m}));
    if (!mic) return mic.error();
    std::memcpy(m.data() + 72, mic->data(), 16);
  }
  return m;
}

}  // namespace wsman::ntlm
