// The Windows side of the resolver. A socket that the loop has watched stays bound to the loop's
// completion port, and asio cannot let go of it everywhere (wine refuses), so the sockets of
// c-ares are made and closed here, through its socket functions: each is an asio socket that the
// lookup owns from c-ares' open to its close. c-ares reads the system's DNS servers and its hosts
// file as Windows keeps them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <ares.h>

#include <asio/generic/raw_protocol.hpp>

#include "velkor/scan/resolver_lookup.h"

// c-ares declares it and, on systems without writev, defines it so.
struct iovec {
  void* iov_base;
  size_t iov_len;
};

namespace velkor::scan {
namespace {

struct Sockets {
  // The generic protocol keeps every readiness wait on asio's reactor, for datagram and stream
  // sockets alike.
  using Socket = asio::generic::raw_protocol::socket;
  struct Owned {
    std::map<ares_socket_t, std::unique_ptr<Socket>> idle;  // open, not watched
  };

  template <class L>
  static std::unique_ptr<Socket> adopt(L& l, ares_socket_t fd) {
    auto it = l.own.idle.find(fd);
    if (it == l.own.idle.end()) return nullptr;
    auto s = std::move(it->second);
    l.own.idle.erase(it);
    return s;
  }
  template <class L>
  static void disown(L& l, std::unique_ptr<Socket> s) {
    ares_socket_t fd = s->native_handle();
    l.own.idle.emplace(fd, std::move(s));
  }
  template <class L>
  static void configure(L& l) {
    static const ares_socket_functions functions{&open<L>, &close<L>, &connect, &receive, &send};
    ares_set_socket_functions(l.channel, &functions, &l);
  }

  template <class L>
  static ares_socket_t open(int family, int type, int protocol, void* data) {
    auto& l = *static_cast<L*>(data);
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return ARES_SOCKET_BAD;
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    auto sock = std::make_unique<Socket>(l.strand);
    std::error_code ec;
    sock->assign(asio::generic::raw_protocol(family, protocol), s, ec);
    if (ec) {
      ::closesocket(s);
      WSASetLastError(ec.value());
      return ARES_SOCKET_BAD;
    }
    l.own.idle.emplace(s, std::move(sock));
    return s;
  }
  template <class L>
  static int close(ares_socket_t fd, void* data) {
    auto& l = *static_cast<L*>(data);
    // A socket still watched is closed through its watch: c-ares stops watching it first.
    l.forget(fd);
    auto it = l.own.idle.find(fd);
    if (it == l.own.idle.end()) return ::closesocket(fd);
    std::error_code ec;
    it->second->close(ec);
    l.own.idle.erase(it);
    return 0;
  }
  static int connect(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
    return ::connect(fd, addr, len);
  }
  static ares_ssize_t receive(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                              ares_socklen_t* fromLen, void*) {
    return ::recvfrom(fd, static_cast<char*>(buf), static_cast<int>(len), flags, from, fromLen);
  }
  static ares_ssize_t send(ares_socket_t fd, const iovec* v, int count, void*) {
    std::vector<WSABUF> bufs(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      bufs[i].buf = static_cast<char*>(v[i].iov_base);
      bufs[i].len = static_cast<ULONG>(v[i].iov_len);
    }
    DWORD sent = 0;
    if (::WSASend(fd, bufs.data(), static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) return -1;
    return static_cast<ares_ssize_t>(sent);
  }
};

}  // namespace

asio::awaitable<common::Result<std::vector<std::string>>> reverseLookup(Context ctx, std::string addr,
                                                                        std::chrono::nanoseconds timeout) {
  co_return co_await detail::reverseLookupWith<Sockets>(std::move(ctx), std::move(addr), timeout);
}

}  // namespace velkor::scan
