#pragma once
// Internal to the scanner: the loop beneath a caller's executor.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace velkor::scan {

// A probe or lookup makes its strand on the loop itself: a strand made on the caller's strand
// would serialise every probe of a scan behind that one.
inline asio::any_io_executor loopOf(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

}  // namespace velkor::scan
