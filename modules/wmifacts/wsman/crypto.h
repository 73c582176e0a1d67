#pragma once
// The digests and the stream cipher NTLM is built on. MD4 and RC4 live in OpenSSL 3's legacy
// provider, which is loaded into a library context of this module's own: the rest of the process
// keeps OpenSSL's default set.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

namespace wsman {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The digests fail only when the providers cannot be loaded: that error is kept and returned.
common::Result<Bytes> md4(ByteView data);
common::Result<Bytes> md5(ByteView data);
common::Result<Bytes> sha256(ByteView data);
common::Result<Bytes> hmacMd5(ByteView key, ByteView data);
// A digest by the name a certificate's signature names ("SHA384"), for channel bindings.
common::Result<Bytes> digest(const char* name, ByteView data);

// Cryptographically random bytes.
common::Result<Bytes> randomBytes(size_t n);

// One RC4 key stream: successive calls continue it, as NTLM's sealing handles require.
class Rc4 {
 public:
  Rc4() = default;
  ~Rc4();
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;
  Rc4(Rc4&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  Rc4& operator=(Rc4&& o) noexcept;

  common::Status init(ByteView key);
  bool ready() const { return ctx_ != nullptr; }
  // Encrypts or decrypts in place (the same operation for a stream cipher).
  common::Status apply(std::span<uint8_t> data);

 private:
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX
};

// MS-NLMP's RC4K: a fresh key stream over data.
common::Result<Bytes> rc4Once(ByteView key, ByteView data);

std::string base64(ByteView data);
// nullopt for text that is not base64.
std::optional<Bytes> unbase64(std::string_view text);

using common::wipe;

}  // namespace wsman
