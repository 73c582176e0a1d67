#pragma once
// Fake hosts for tests that probe: listening sockets on loopback addresses of the test's own
// network namespace. The kernel completes the handshakes; nothing is accepted or read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace testlib {

inline int listenOn(const std::string& ip, uint16_t port) {
  const bool v6 = ip.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 1024) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen " + ip + ":" + std::to_string(port));
  }
  return fd;
}

class FakeHost {
 public:
  FakeHost(const std::string& ip, const std::vector<uint16_t>& ports) {
    for (auto p : ports) fds_.push_back(listenOn(ip, p));
  }
  ~FakeHost() {
    for (int fd : fds_) ::close(fd);
  }
  FakeHost(FakeHost&& o) noexcept : fds_(std::move(o.fds_)) { o.fds_.clear(); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

 private:
  std::vector<int> fds_;
};

// Runs a shell command of the test's namespace setup; true when it succeeded.
inline bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Makes connections to ip:port vanish (no refusal), so that they wait for the time-out.
inline bool dropTcp(const std::string& ip, uint16_t port) {
  return sh(
      "nft add table inet t 2>/dev/null; "
      "nft add chain inet t c '{ type filter hook output priority 0; }' 2>/dev/null; "
      "nft add rule inet t c ip daddr " +
      ip + " tcp dport " + std::to_string(port) + " drop");
}

}  // namespace testlib
