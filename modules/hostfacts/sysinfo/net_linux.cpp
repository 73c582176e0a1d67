#include <cerrno>
#include <cstring>
#include <functional>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/json.h"
#include "common/netaddr.h"
#include "hostfacts/sysinfo/net.h"

namespace hostfacts::sysinfo {

namespace {

// A failed routing-socket exchange, written with the operation, the network kind and the
// system call that failed.
common::Error routeError(const char* syscallName, int err) {
  common::json::Writer w;
  w.beginObject()
      .field("Op", "route")
      .field("Net", "ip+net")
      .key("Source")
      .null()
      .key("Addr")
      .null()
      .key("Err")
      .raw(common::Error::syscall(syscallName, err).json())
      .endObject();
  return common::Error::withJson("route ip+net: " + std::string(syscallName) + ": " + common::errnoText(err),
                                 w.take());
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One dump request on the kernel's routing socket; each answered message goes to `each`.
common::Status dump(uint16_t type, const std::function<void(const nlmsghdr*)>& each) {
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) return routeError("socket", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return routeError("bind", errno);

  struct {
    nlmsghdr hdr;
    rtgenmsg gen;
  } req{};
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.hdr.nlmsg_type = type;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.hdr.nlmsg_seq = 1;
  req.gen.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return routeError("sendto", errno);

  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return routeError("recvfrom", errno);
    }
    size_t len = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return common::okStatus();
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return routeError("netlinkrib", e->error < 0 ? -e->error : e->error);
      }
      each(h);
    }
  }
}

std::string hexAddress(const unsigned char* p, size_t n) {
  bool nonzero = false;
  for (size_t i = 0; i < n; ++i) nonzero = nonzero || p[i] != 0;
  // The loopback and tunnels carry an all-zero address: they have none.
  if (!nonzero) return "";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::optional<std::vector<std::string>> flagNames(unsigned flags) {
  static const std::pair<unsigned, const char*> names[] = {
      {IFF_UP, "up"},
      {IFF_BROADCAST, "broadcast"},
      {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"},
      {IFF_MULTICAST, "multicast"},
  };
  std::vector<std::string> out;
  for (auto& [bit, name] : names)
    if (flags & bit) out.emplace_back(name);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

common::Result<std::vector<Interface>> interfaces() {
  std::vector<Interface> out;
  auto links = dump(RTM_GETLINK, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* info = reinterpret_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Interface ifc;
    ifc.index = info->ifi_index;
    ifc.flags = flagNames(info->ifi_flags);
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      auto* data = static_cast<const unsigned char*>(RTA_DATA(a));
      size_t n = RTA_PAYLOAD(a);
      switch (a->rta_type) {
        case IFLA_IFNAME:
          ifc.name.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), n));
          break;
        case IFLA_MTU:
          if (n >= sizeof(uint32_t)) {
            uint32_t mtu;
            std::memcpy(&mtu, data, sizeof mtu);
            ifc.mtu = static_cast<int>(mtu);
          }
          break;
        case IFLA_ADDRESS: ifc.hardwareaddr = hexAddress(data, n); break;
      }
    }
    out.push_back(std::move(ifc));
  });
  if (!links.ok()) return links.error();

  std::map<int, std::vector<std::string>> byIndex;
  auto addrs = dump(RTM_GETADDR, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* info = reinterpret_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
    size_t want = info->ifa_family == AF_INET ? 4 : 16;
    const unsigned char* address = nullptr;
    const unsigned char* local = nullptr;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (RTA_PAYLOAD(a) != want) continue;
      if (a->rta_type == IFA_ADDRESS) address = static_cast<const unsigned char*>(RTA_DATA(a));
      if (a->rta_type == IFA_LOCAL) local = static_cast<const unsigned char*>(RTA_DATA(a));
    }
    // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is this end.
    const unsigned char* mine = local != nullptr ? local : address;
    if (mine == nullptr) return;
    common::net::IpAddr ip;
    ip.v4 = want == 4;
    std::memcpy(ip.bytes.data(), mine, want);
    byIndex[static_cast<int>(info->ifa_index)].push_back(common::net::Prefix{ip, info->ifa_prefixlen}.text());
  });
  for (Interface& ifc : out) {
    if (!addrs.ok()) continue;  // addrs stays null: the interface is known, its addresses are not
    auto it = byIndex.find(ifc.index);
    ifc.addrs = it == byIndex.end() ? std::vector<std::string>{} : std::move(it->second);
  }
  return out;
}

}  // namespace hostfacts::sysinfo
