#include "http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "process.h"

namespace testlib {

HttpReply httpGet(int port, const std::string& path, const std::vector<std::string>& headers,
                  std::chrono::milliseconds timeout) {
  HttpReply r;
  const auto end = std::chrono::steady_clock::now() + timeout;
  const int fd = connectLoopback(port);
  if (fd < 0) return r;
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return r;
  }
  std::string all;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      auto split = all.find("\r\n\r\n");
      if (n == 0 && split != std::string::npos) {
        r.headers = all.substr(0, split + 2);
        r.body = all.substr(split + 4);
        std::sscanf(all.c_str(), "HTTP/%*s %d", &r.status);
      }
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}

std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace testlib
