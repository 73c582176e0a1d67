#include "velkor/utils/resources.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdlib>

namespace velkor {

int64_t descriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int64_t>(rl.rlim_cur);
}

int64_t openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int64_t n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own
}

// The process's own sockets on the port, asked of each descriptor. The system's table of TCP
// sockets (/proc/net/tcp) would cost a walk of the kernel's whole connection hash, milliseconds
// on a large machine, at every scrape.
int64_t connectionsOn(int port) {
  if (port <= 0) return 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  const int listing = ::dirfd(d);
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == listing) continue;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    uint16_t local = 0;
    if (a.ss_family == AF_INET) local = ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    else if (a.ss_family == AF_INET6) local = ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    if (local != port) continue;
    int type = 0, listening = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
    size = sizeof listening;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && !listening) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace velkor
