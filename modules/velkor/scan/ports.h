#pragma once
// Whether one TCP port of an address answers, as a coroutine: a single attempt (see attempt.h).

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "velkor/scan/stop.h"

namespace velkor::scan {

// True when a TCP connection to addr (an IP address text; IPv6 is reached as [addr]:p) and port p
// is established within timeout; the connection is closed at once. Any failure is false, except a
// lack of local resources (descriptors, buffers, local ports), which waits and tries again.
// Ends with false at once when stop is requested; stop is delivered on the caller's executor,
// which must then be a strand (or a loop run by one thread). An entry point the tests drive; the
// probe drives its attempts itself (attempt.h).
asio::awaitable<bool> isPortOpen(std::string addr, uint16_t p, std::chrono::nanoseconds timeout, Stop stop = {});

}  // namespace velkor::scan
