#include "velkor/utils/resources.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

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

// The system's table of TCP sockets: those whose local port is the listener's, less the listener.
int64_t connectionsOn(int port) {
  if (port <= 0) return 0;
  char local[16];
  std::snprintf(local, sizeof local, ":%04X", port);
  int64_t n = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::FILE* f = std::fopen(table, "re");
    if (!f) continue;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      // "  sl  local_address rem_address   st ..."; the state 0A is a listener.
      char addr[64], rem[64], st[8];
      if (std::sscanf(line, "%*s %63s %63s %7s", addr, rem, st) != 3) continue;
      const size_t len = std::strlen(addr);
      if (len > 5 && std::strcmp(addr + len - 5, local) == 0 && std::strcmp(st, "0A") != 0) ++n;
    }
    std::fclose(f);
  }
  return n;
}

}  // namespace velkor
