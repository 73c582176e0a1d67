#pragma once
// NTLMv2, client side: the three messages, the keys and the session security (signing and
// sealing with extended session security and key exchange) that WS-Management's message
// encryption rides on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "wmifacts/wsman/crypto.h"
#include "wmifacts/wsman/protection.h"

namespace wsman::ntlm {

// Negotiate flags.
inline constexpr uint32_t kUnicode = 0x00000001;
inline constexpr uint32_t kOem = 0x00000002;
inline constexpr uint32_t kRequestTarget = 0x00000004;
inline constexpr uint32_t kSign = 0x00000010;
inline constexpr uint32_t kSeal = 0x00000020;
inline constexpr uint32_t kNtlm = 0x00000200;
inline constexpr uint32_t kAlwaysSign = 0x00008000;
inline constexpr uint32_t kTargetTypeServer = 0x00020000;
inline constexpr uint32_t kExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t kTargetInfo = 0x00800000;
inline constexpr uint32_t kVersion = 0x02000000;
inline constexpr uint32_t k128 = 0x20000000;
inline constexpr uint32_t kKeyExchange = 0x40000000;
inline constexpr uint32_t k56 = 0x80000000;

// AV pair identifiers of a target info block.
enum AvId : uint16_t {
  kAvEol = 0,
  kAvNbComputerName = 1,
  kAvNbDomainName = 2,
  kAvDnsComputerName = 3,
  kAvDnsDomainName = 4,
  kAvFlags = 6,
  kAvTimestamp = 7,
  kAvTargetName = 9,
  kAvChannelBindings = 10,
};

// UTF-8 to UTF-16LE, the form of every NTLM text.
Bytes utf16le(std::string_view utf8);
// The upper case NTOWFv2 takes of the user name: ASCII and Latin-1 letters.
std::string upperName(std::string_view utf8);

// The account of `-u`: "DOMAIN\user" splits; "user@domain" and a plain user keep the whole text
// as the user with an empty domain, as NTLM expects of principal names and local accounts.
struct Account {
  std::string user;
  std::string domain;
};
Account parseAccount(std::string_view text);

common::Result<Bytes> ntowfV1(std::string_view password);
common::Result<Bytes> ntowfV2(std::string_view password, std::string_view user, std::string_view domain);

struct V2Responses {
  Bytes lm;  // LMv2 response (24 bytes)
  Bytes nt;  // NTProofStr followed by the client's blob
  Bytes ntProofStr;
  Bytes sessionBaseKey;
};
// The responses for a server challenge; avPairs is the target info the blob carries (ending in
// its end-of-list pair), time the blob's FILETIME.
common::Result<V2Responses> v2Responses(ByteView responseKeyNt, ByteView serverChallenge, ByteView clientChallenge,
                                        uint64_t time, ByteView avPairs);

struct Challenge {
  uint32_t flags = 0;
  Bytes serverChallenge;  // 8 bytes
  Bytes targetInfo;       // the AV pairs as sent
  std::optional<uint64_t> timestamp;
};
// Reads a CHALLENGE message; every length and offset is checked against the message.
common::Result<Challenge> parseChallenge(ByteView msg);

// The gss_channel_bindings_struct hash for TLS: MD5 over the empty addresses and the application
// data "tls-server-end-point:" followed by the certificate's hash.
common::Result<Bytes> channelBindingHash(ByteView certificateHash);

// Signing and sealing of one direction pair after authentication, connection-oriented: one
// sequence number and one RC4 stream per direction.
class Session : public Protection {
 public:
  enum class Side { Client, Server };
  static common::Result<Session> make(ByteView exportedSessionKey, uint32_t flags, Side side);

  // Seals msg in place; returns its 16-byte signature.
  common::Result<Bytes> seal(std::span<uint8_t> msg) override;
  // Unseals msg in place and checks its signature; a failed check leaves the session unusable.
  common::Status unseal(std::span<uint8_t> msg, ByteView signature) override;

  const Bytes& signKeyOut() const { return signOut_; }
  const Bytes& sealKeyOut() const { return sealOut_; }

 private:
  common::Result<Bytes> mac(Rc4& handle, const Bytes& signKey, uint32_t seq, ByteView msg);
  uint32_t flags_ = 0;
  Bytes signOut_, sealOut_, signIn_;
  Rc4 out_, in_;
  uint32_t seqOut_ = 0, seqIn_ = 0;
  bool broken_ = false;
};

// What a run fixes in advance; the fixed values exist for the published test vectors.
struct ClientOptions {
  Account account;
  Bytes responseKeyNt;                      // NTOWFv2 of the account's password
  std::optional<Bytes> channelBindings;     // the hash of channelBindingHash, over TLS
  std::optional<Bytes> clientChallenge;     // 8 bytes; random when absent
  std::optional<Bytes> exportedSessionKey;  // 16 bytes; random when absent
  std::optional<uint64_t> time;             // FILETIME when the server sends no timestamp
  bool seal = true;                         // ask for sealing (HTTP); TLS needs signing alone
};

// One authentication: negotiate(), then authenticate(challenge); the session follows.
class Client {
 public:
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Bytes negotiate();
  common::Result<Bytes> authenticate(ByteView challenge);
  // The exported session key and the flags both sides agreed; valid after authenticate.
  const Bytes& exportedSessionKey() const { return exported_; }
  uint32_t flags() const { return flags_; }

 private:
  ClientOptions opts_;
  Bytes negotiateMsg_;
  Bytes exported_;
  uint32_t flags_ = 0;
};

}  // namespace wsman::ntlm
