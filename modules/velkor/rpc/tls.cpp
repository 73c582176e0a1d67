#include "velkor/rpc/tls.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/netaddr.h"

namespace velkor {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Bio memBio(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// The first certificate of a PEM text; a chain may follow it.
Cert firstCert(const std::string& pem) {
  auto bio = memBio(pem);
  Cert c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return c;
}

// An encrypted key would make OpenSSL ask for a pass phrase on the terminal.
int noPassPhrase(char*, int, int, void*) { return -1; }

Key privateKey(const std::string& pem) {
  auto bio = memBio(pem);
  Key k(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr));
  ERR_clear_error();
  return k;
}

common::Error fileError(const char* flag, const std::string& path, const std::string& why,
                        std::string_view topic = "tls") {
  return common::Error::msg(std::string(topic) + ": -" + flag + " " + path + ": " + why);
}

common::Error readError(const char* flag, const common::Error& e, std::string_view topic = "tls") {
  return common::Error::msg(std::string(topic) + ": -" + flag + ": " + e.message());
}

}  // namespace

void defineTlsFlags(common::FlagSet& flags, TlsFiles& files) {
  flags.stringFlag("tls-cert", &files.cert, "",
                   "serve TLS only, with the certificate chain in `FILE` (PEM; needs -tls-key)");
  flags.stringFlag("tls-key", &files.key, "", "the private key of -tls-cert in `FILE` (PEM)");
  flags.stringFlag("tls-client-ca", &files.clientCa, "",
                   "require every caller's certificate to chain to a CA certificate in `FILE` (PEM)");
}

common::Status checkTlsFlags(const TlsFiles& files) {
  if (files.cert.empty() != files.key.empty())
    return common::Error::msg("flags -tls-cert and -tls-key go together");
  if (!files.clientCa.empty() && files.cert.empty()) {
    return common::Error::msg("flag -tls-client-ca needs -tls-cert and -tls-key");
  }
  return common::okStatus();
}

common::Status checkTlsFiles(const TlsFiles& files) {
  if (!files.enabled()) return common::okStatus();
  auto pem = readTlsFiles(files);
  if (!pem) return pem.error();
  return common::okStatus();
}

common::Result<TlsPem> readTlsFiles(const TlsFiles& files) {
  TlsPem out;
  auto certPem = readTlsFile(files.cert);
  if (!certPem) return readError("tls-cert", certPem.error());
  Cert cert = firstCert(*certPem);
  if (!cert) return fileError("tls-cert", files.cert, "no PEM certificate in the file");

  auto keyPem = readTlsFile(files.key);
  if (!keyPem) return readError("tls-key", keyPem.error());
  Key key = privateKey(*keyPem);
  if (!key) {
    const bool encrypted = keyPem->find("ENCRYPTED") != std::string::npos;
    return fileError("tls-key", files.key,
                     encrypted ? "the key is encrypted; it must be stored without a pass phrase"
                               : "no PEM private key in the file");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return fileError("tls-key", files.key, "the key does not belong to the certificate in " + files.cert);
  }

  if (!files.clientCa.empty()) {
    auto caPem = readTlsFile(files.clientCa);
    if (!caPem) return readError("tls-client-ca", caPem.error());
    if (!firstCert(*caPem)) return fileError("tls-client-ca", files.clientCa, "no PEM certificate in the file");
    out.clientCa = std::move(*caPem);
  }
  out.cert = std::move(*certPem);
  out.key = std::move(*keyPem);
  return out;
}

common::Status checkWinrmCa(const std::string& path) {
  if (path.empty()) return common::okStatus();
  auto pem = readTlsFile(path);
  if (!pem) return readError("winrm-ca", pem.error(), "winrm");
  if (!firstCert(*pem)) return fileError("winrm-ca", path, "no PEM certificate in the file", "winrm");
  return common::okStatus();
}

std::shared_ptr<grpc::ServerCredentials> serverCredentials(const TlsFiles& files, unsigned reloadSeconds,
                                                           TlsReport report) {
  if (!files.enabled()) return grpc::InsecureServerCredentials();
  namespace ex = grpc::experimental;
  // Checked at start already; should they have gone bad since, gRPC gets no files at all and every
  // handshake fails until they are mended.
  auto first = readTlsFiles(files);
  if (!first && report) report(true, first.error().message());
  const TlsFiles watched = watchedTlsFiles(files, first ? *first : TlsPem{}, reloadSeconds, std::move(report));
  // The provider reads the files again every reloadSeconds; a handshake uses what it read last,
  // so open connections keep theirs.
  auto provider = std::make_shared<ex::FileWatcherCertificateProvider>(watched.key, watched.cert, watched.clientCa,
                                                                       reloadSeconds);
  ex::TlsServerCredentialsOptions options(provider);
  options.watch_identity_key_cert_pairs();
  if (files.clientCa.empty()) {
    options.set_cert_request_type(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  } else {
    options.watch_root_certs();
    options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  }
  return ex::TlsServerCredentials(options);
}

bool isLoopbackListen(const std::string& listenAt) {
  auto ip = common::net::parseIp(common::net::unbracketed(listenAt.substr(0, listenAt.rfind(':'))));
  return ip && ip->isLoopback();
}

std::string plaintextWarning(const std::string& listenAt) {
  return "serving plaintext on " + listenAt +
         ": passwords in requests travel in the clear; serve TLS with -tls-cert and -tls-key "
         "(and require client certificates with -tls-client-ca)";
}

}  // namespace velkor
