#pragma once
// Internal to the scanner: awaiting work spawned on another strand of the loop.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/use_awaitable.hpp>

namespace velkor::scan {

// Awaits work spawned on another strand without handing it the caller's cancellation: stopping
// goes through Stop, which delivers on the right strand.
inline auto detachedCancel() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

}  // namespace velkor::scan
