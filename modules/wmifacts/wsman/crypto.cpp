#include "wmifacts/wsman/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <mutex>

namespace wsman {

using common::Error;
using common::Result;

namespace {

std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string msg = "crypto: " + std::string(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": " + std::string(buf);
  }
  return msg;
}

// The module's own library context with the default and the legacy providers; made once, kept
// for the life of the process.
struct Context {
  OSSL_LIB_CTX* lib = nullptr;
  EVP_MD* md4 = nullptr;
  EVP_MD* md5 = nullptr;
  EVP_CIPHER* rc4 = nullptr;
  EVP_MAC* hmac = nullptr;
  std::string error;
};

const Context& context() {
  static Context c;
  static std::once_flag once;
  std::call_once(once, [] {
    c.lib = OSSL_LIB_CTX_new();
    if (!c.lib) {
      c.error = opensslError("cannot make a library context");
      return;
    }
    if (!OSSL_PROVIDER_load(c.lib, "default") || !OSSL_PROVIDER_load(c.lib, "legacy")) {
      c.error = opensslError("cannot load the legacy provider (MD4, RC4)");
      return;
    }
    c.md4 = EVP_MD_fetch(c.lib, "MD4", nullptr);
    c.md5 = EVP_MD_fetch(c.lib, "MD5", nullptr);
    c.rc4 = EVP_CIPHER_fetch(c.lib, "RC4", nullptr);
    c.hmac = EVP_MAC_fetch(c.lib, "HMAC", nullptr);
    if (!c.md4 || !c.md5 || !c.rc4 || !c.hmac) c.error = opensslError("MD4, MD5, RC4 or HMAC missing");
  });
  return c;
}

Result<Bytes> digestWith(const EVP_MD* md, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr))
    return Error::msg(opensslError("digest"));
  out.resize(len);
  return out;
}

}  // namespace

Result<Bytes> md4(ByteView data) {
  const Context& c = context();
  if (!c.error.empty()) return Error::msg(c.error);
  return digestWith(c.md4, data);
}

Result<Bytes> md5(ByteView data) {
  const Context& c = context();
  if (!c.error.empty()) return Error::msg(c.error);
  return digestWith(c.md5, data);
}

Result<Bytes> sha256(ByteView data) { return digest("SHA256", data); }

Result<Bytes> digest(const char* name, ByteView data) {
  const Context& c = context();
  if (!c.error.empty()) return Error::msg(c.error);
  EVP_MD* md = EVP_MD_fetch(c.lib, name, nullptr);
  if (!md) return Error::msg(opensslError(std::string("no digest ") + name));
  auto r = digestWith(md, data);
  EVP_MD_free(md);
  return r;
}

Result<Bytes> hmacMd5(ByteView key, ByteView data) {
  const Context& c = context();
  if (!c.error.empty()) return Error::msg(c.error);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(c.hmac);
  if (!ctx) return Error::msg(opensslError("hmac"));
  char digestName[] = "MD5";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                         OSSL_PARAM_construct_end()};
  Bytes out(16);
  size_t len = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) && EVP_MAC_update(ctx, data.data(), data.size()) &&
            EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  if (!ok || len != 16) return Error::msg(opensslError("hmac"));
  return out;
}

Result<Bytes> randomBytes(size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Error::msg(opensslError("random"));
  return out;
}

Rc4::~Rc4() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

Rc4& Rc4::operator=(Rc4&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

common::Status Rc4::init(ByteView key) {
  const Context& c = context();
  if (!c.error.empty()) return Error::msg(c.error);
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
  auto* ctx = EVP_CIPHER_CTX_new();
  ctx_ = ctx;
  if (!ctx) return Error::msg(opensslError("rc4"));
  unsigned int keyLen = static_cast<unsigned int>(key.size());
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_KEYLEN, &keyLen), OSSL_PARAM_construct_end()};
  if (!EVP_EncryptInit_ex2(ctx, c.rc4, nullptr, nullptr, params) ||
      !EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr)) {
    EVP_CIPHER_CTX_free(ctx);
    ctx_ = nullptr;
    return Error::msg(opensslError("rc4 key"));
  }
  return common::okStatus();
}

common::Status Rc4::apply(std::span<uint8_t> data) {
  if (!ctx_) return Error::msg("crypto: rc4 without a key");
  // OpenSSL takes an int length: long messages go in pieces, which a stream cipher allows.
  size_t done = 0;
  while (done < data.size()) {
    int piece = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30));
    int outLen = 0;
    if (!EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), data.data() + done, &outLen, data.data() + done,
                           piece) ||
        outLen != piece)
      return Error::msg(opensslError("rc4"));
    done += static_cast<size_t>(piece);
  }
  return common::okStatus();
}

Result<Bytes> rc4Once(ByteView key, ByteView data) {
  Rc4 rc4;
  if (auto st = rc4.init(key); !st) return st.error();
  Bytes out(data.begin(), data.end());
  if (auto st = rc4.apply(out); !st) return st.error();
  return out;
}

std::string base64(ByteView data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<Bytes> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > (1u << 20)) return std::nullopt;
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as data.
  size_t pad = (text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace wsman
