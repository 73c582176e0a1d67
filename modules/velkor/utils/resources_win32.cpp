#include "velkor/utils/resources.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

namespace velkor {
namespace {

// Rows of the system's TCP table of one address family, owner process included.
template <class Table>
std::vector<char> tcpTable(ULONG family) {
  std::vector<char> buf(16384);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buf.resize(size + 4096);
  }
  return {};
}

}  // namespace

// Windows sets no per-process limit on sockets; what bounds outgoing connections is the range of
// ephemeral ports (49152-65535 by default), so that range is the agent's limit.
int64_t descriptorLimit() { return 16384; }

int64_t openDescriptors() {
  DWORD n = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return -1;
  return static_cast<int64_t>(n);
}

int64_t connectionsOn(int port) {
  if (port <= 0) return 0;
  const DWORD self = GetCurrentProcessId();
  const u_short want = htons(static_cast<u_short>(port));
  int64_t n = 0;
  auto v4 = tcpTable<MIB_TCPTABLE_OWNER_PID>(AF_INET);
  if (!v4.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      if (r.dwOwningPid == self && static_cast<u_short>(r.dwLocalPort) == want && r.dwState != MIB_TCP_STATE_LISTEN)
        ++n;
    }
  }
  auto v6 = tcpTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
  if (!v6.empty()) {
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      if (r.dwOwningPid == self && static_cast<u_short>(r.dwLocalPort) == want && r.dwState != MIB_TCP_STATE_LISTEN)
        ++n;
    }
  }
  return n;
}

}  // namespace velkor
