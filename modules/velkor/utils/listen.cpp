// Standard headers before asio's (CONTRIBUTING.md, "Compiler and library pitfalls").
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/netaddr.h"
#include "velkor/utils/ipaddr.h"
#include "velkor/utils/listen.h"

namespace velkor {
namespace {

common::Error listenError(const std::string& address, const std::string& why) {
  return common::Error::msg("listen tcp " + address + ": " + why);
}

struct HostPort {
  std::string host, port;
};

// host:port with brackets required around an IPv6 host.
common::Result<HostPort> splitHostPort(const std::string& a) {
  auto fail = [&](const char* why) { return common::Error::msg("address " + a + ": " + why); };
  auto i = a.rfind(':');
  if (i == std::string::npos) return fail("missing port in address");
  std::string host;
  if (!a.empty() && a[0] == '[') {
    auto end = a.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == a.size()) return fail("missing port in address");
    if (end + 1 != i) return fail(a[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = a.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' in address");
  } else {
    host = a.substr(0, i);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' in address");
  }
  return HostPort{host, a.substr(i + 1)};
}

}  // namespace

common::Result<std::string> checkListenAddress(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return listenError(address, hp.error().message());
  const std::string& portText = hp->port;
  long port = -1;
  if (!portText.empty() && portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stol(portText);
  }
  if (port < 0 || port > 65535) return common::Error::msg("listen tcp: address " + portText + ": invalid port");

  asio::ip::address ip;
  std::string grpcHost;
  if (hp->host.empty()) {
    ip = asio::ip::address_v6::any();
    grpcHost = "[::]";
  } else {
    if (auto parsed = common::net::parseIp(hp->host)) {
      ip = toAsio(*parsed);
    } else {
      // No flags: a host with only a loopback interface still finds its names.
      asio::io_context io;
      asio::ip::tcp::resolver resolver(io);
      asio::error_code ec;
      auto found = resolver.resolve(hp->host, "", asio::ip::resolver_base::flags(), ec);
      if (ec || found.empty()) return listenError(address, "lookup " + hp->host + ": no such host");
      ip = found.begin()->endpoint().address();
    }
    grpcHost = ip.is_v4() ? ip.to_string() : "[" + ip.to_string() + "]";
  }

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return listenError(address, "socket: " + ec.message());
  allowAddressReuse(acceptor);
  acceptor.bind(endpoint, ec);
  if (ec) return listenError(address, "bind: " + ec.message());
  return grpcHost + ":" + std::to_string(port);
}

}  // namespace velkor
