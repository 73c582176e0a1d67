#pragma once
// What the system lets the agent hold, and what it holds now: the figures the budgets are sized
// from and report.

#include <cstdint>

namespace velkor {

// Descriptors (sockets, pipes, files) the process may hold at once.
int64_t descriptorLimit();
// Descriptors open now; -1 when the system does not say.
int64_t openDescriptors();
// Connections on this process's TCP port `port` (listening sockets not counted).
int64_t connectionsOn(int port);

}  // namespace velkor
