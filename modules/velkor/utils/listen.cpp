#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/netaddr.h"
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

  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string grpcHost;
  if (hp->host.empty()) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = in6addr_any;
    len = sizeof *s6;
    grpcHost = "[::]";
  } else {
    common::net::IpAddr ip;
    if (auto parsed = common::net::parseIp(hp->host)) {
      ip = *parsed;
    } else {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      if (getaddrinfo(hp->host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        return listenError(address, "lookup " + hp->host + ": no such host");
      }
      if (res->ai_family == AF_INET) {
        ip.v4 = true;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
      } else {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
      }
      freeaddrinfo(res);
    }
    if (ip.v4) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      std::memcpy(&s4->sin_addr, ip.bytes.data(), 4);
      len = sizeof *s4;
      grpcHost = ip.toString();
    } else {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      std::memcpy(&s6->sin6_addr, ip.bytes.data(), 16);
      len = sizeof *s6;
      grpcHost = "[" + ip.toString() + "]";
    }
  }
  reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listenError(address, std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return listenError(address, std::string("bind: ") + std::strerror(e));
  }
  ::close(fd);
  return grpcHost + ":" + std::to_string(port);
}

}  // namespace velkor
