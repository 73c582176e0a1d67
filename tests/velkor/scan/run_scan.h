#pragma once
// Runs one scan call to its end on a loop of its own, handed that loop as the agent hands a call
// the agent's loop.

#include <utility>

#include <asio/io_context.hpp>

#include "run_loop.h"
#include "velkor/scan/context.h"

namespace scantest {

// scan(ctx, args...) with a stop nobody requests.
template <class Scan, class... Args>
auto runScan(Scan scan, Args&&... args) {
  asio::io_context io;
  return testlib::runOn(io, scan(velkor::scan::Context{io.get_executor()}, std::forward<Args>(args)...));
}

}  // namespace scantest
