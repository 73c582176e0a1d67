#pragma once
// Reverse lookups through c-ares on the context's loop: the system's configuration (resolv.conf and
// the hosts file), the resolver's sockets watched by the loop, a deadline of its own per lookup.

#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "velkor/scan/context.h"

namespace velkor::scan {

// The names the resolver gives for addr (an IP address text), as it gives them. Fails with the
// resolver's message, "lookup timed out" at the deadline, "lookup stopped" when ctx.stop is requested.
asio::awaitable<common::Result<std::vector<std::string>>> reverseLookup(Context ctx, std::string addr,
                                                                        std::chrono::nanoseconds timeout);

}  // namespace velkor::scan
