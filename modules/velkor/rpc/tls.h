#pragma once
// Serving TLS: the options, a check of the files before serving (gRPC itself would only fail the
// handshakes later) and the server credentials, which reload the files when they change.

#include <grpcpp/security/server_credentials.h>

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/flags.h"

namespace velkor {

struct TlsFiles {
  std::string cert;      // PEM certificate chain, the server's own certificate first
  std::string key;       // PEM private key of that certificate
  std::string clientCa;  // PEM certificates a caller's certificate must chain to; empty: none asked

  bool enabled() const { return !cert.empty() || !key.empty(); }
};

// How often the files are read again; a replaced certificate serves new connections within this.
inline constexpr unsigned kTlsReloadSeconds = 2;
// A PEM file larger than this is refused: a certificate chain is a few kilobytes.
inline constexpr size_t kMaxTlsFileBytes = size_t{1} << 20;

// The contents of the files, each checked as checkTlsFiles checks them.
struct TlsPem {
  std::string cert, key, clientCa;
};
// Reads and checks every file given: each a regular, non-empty PEM file of at most kMaxTlsFileBytes
// (never waiting on a FIFO or a device), the key without a pass phrase and belonging to the certificate.
common::Result<TlsPem> readTlsFiles(const TlsFiles& files);

// Defines -tls-cert, -tls-key and -tls-client-ca.
void defineTlsFlags(common::FlagSet& flags, TlsFiles& files);
// Fails with what is wrong with the combination given (a command-line error).
common::Status checkTlsFlags(const TlsFiles& files);
// Reads every file given: each must be readable PEM, and the key must belong to the certificate.
// The error names the option, the file and the cause.
common::Status checkTlsFiles(const TlsFiles& files);
// The CA file of -winrm-ca, when given: readable and holding a PEM certificate.
common::Status checkWinrmCa(const std::string& path);

// What a reload says of the files: a problem (once, until they are usable again; the credentials
// served stay those last read well), then that they are usable again.
using TlsReport = std::function<void(bool problem, const std::string& text)>;

// Plaintext when no files are given; otherwise TLS only, with client certificates required and
// verified when a client CA is given. The files are read again every reloadSeconds; gRPC is handed
// only contents that passed readTlsFiles.
std::shared_ptr<grpc::ServerCredentials> serverCredentials(const TlsFiles& files,
                                                           unsigned reloadSeconds = kTlsReloadSeconds,
                                                           TlsReport report = {});

// One file's contents, when it is a regular, non-empty file of at most kMaxTlsFileBytes, opened
// without waiting on a FIFO or a device.
common::Result<std::string> readTlsFile(const std::string& path);

// The files gRPC watches in place of `files`: on POSIX copies in memory that only checked contents
// replace, refreshed from `files` every reloadSeconds by a thread of their own; elsewhere `files`.
TlsFiles watchedTlsFiles(const TlsFiles& files, const TlsPem& first, unsigned reloadSeconds, TlsReport report);

// Whether a listen address as the gRPC server takes it ("127.0.0.1:50051", "[::1]:50051") is
// reachable from this machine only.
bool isLoopbackListen(const std::string& listenAt);
// The warning logged when serving plaintext on any other address.
std::string plaintextWarning(const std::string& listenAt);

}  // namespace velkor
