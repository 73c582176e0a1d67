#include "velkorctl/channel.h"

#include <fstream>
#include <sstream>

#include "common/netaddr.h"
#include "common/text.h"

namespace velkorctl {
namespace {

common::Result<std::string> readFile(const std::string& option, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Error::msg(option + " " + path + ": " + common::errnoText(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The cause of a connection that failed, in the words of a user.
std::string unreachableCause(const std::string& detail) {
  if (contains(detail, "Connection refused")) return "connection refused";
  if (contains(detail, "No route to host") || contains(detail, "Network is unreachable")) return "no route to host";
  if (contains(detail, "Ssl handshake failed") || contains(detail, "CERTIFICATE") ||
      contains(detail, "certificate") || contains(detail, "Handshake failed") || contains(detail, "SSL"))
    return "TLS handshake failed (certificate): " + detail;
  if (contains(detail, "DNS resolution failed")) return "the name does not resolve: " + detail;
  return detail;
}

}  // namespace

std::optional<std::string> tlsOptionsProblem(const Connection& c) {
  if (c.cert.empty() != c.key.empty()) return "--cert and --key go together";
  if (!c.cert.empty() && c.ca.empty()) return "--cert and --key need --ca (TLS)";
  if (!c.serverName.empty() && c.ca.empty()) return "--server-name needs --ca (TLS)";
  return std::nullopt;
}

common::Result<std::shared_ptr<grpc::Channel>> openChannel(const Connection& c) {
  grpc::ChannelArguments args;
  if (!c.tls()) return grpc::CreateCustomChannel(c.address, grpc::InsecureChannelCredentials(), args);
  grpc::SslCredentialsOptions opts;
  auto ca = readFile("--ca", c.ca);
  if (!ca) return ca.error();
  opts.pem_root_certs = std::move(*ca);
  if (!c.cert.empty()) {
    auto cert = readFile("--cert", c.cert);
    if (!cert) return cert.error();
    auto key = readFile("--key", c.key);
    if (!key) return key.error();
    opts.pem_cert_chain = std::move(*cert);
    opts.pem_private_key = std::move(*key);
  }
  if (!c.serverName.empty()) args.SetSslTargetNameOverride(c.serverName);
  return grpc::CreateCustomChannel(c.address, grpc::SslCredentials(opts), args);
}

bool loopbackAddress(const std::string& address) {
  std::string_view host = address;
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && (host.front() == '[' || host.find(':') == colon))
    host = host.substr(0, colon);
  host = common::net::unbracketed(host);
  if (host == "localhost") return true;
  auto ip = common::net::parseIp(host);
  return ip && ip->isLoopback();
}

std::unique_ptr<grpc::ClientContext> unaryContext(const Connection& c) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(c.timeout));
  return ctx;
}

Failure callFailure(const Connection& c, grpc::Channel& channel, const std::string& method, const grpc::Status& s) {
  const std::string& detail = s.error_message();
  if (s.error_code() == grpc::StatusCode::UNAVAILABLE)
    return {kExitUnreachable, "cannot reach the agent at " + c.address + ": " + unreachableCause(detail)};
  if (s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (channel.GetState(false) != GRPC_CHANNEL_READY)
      return {kExitUnreachable, "cannot reach the agent at " + c.address + ": timed out"};
    return {kExitAgentError, method + ": no answer within the time-out (--timeout)"};
  }
  return {kExitAgentError, method + ": " + detail};
}

}  // namespace velkorctl
