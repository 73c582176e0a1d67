#pragma once
// Internal to the scanner: the loop beneath a caller's executor, and awaiting work spawned on it.

#include <typeinfo>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace velkor::scan {

// The executor inside ex when it is a T, else null. asio's own target<T>() casts without
// looking at the type.
template <class T>
const T* executorAs(const asio::any_io_executor& ex) {
  if (!ex || ex.target_type() != typeid(T)) return nullptr;
  return ex.target<T>();
}

// A probe or lookup makes its strand on the loop itself: a strand made on the caller's strand
// would serialise every probe of a scan behind that one. Strands nest (a range's strand is made on
// its call's), so every layer comes off.
inline asio::any_io_executor loopOf(asio::any_io_executor ex) {
  for (;;) {
    if (auto* s = executorAs<asio::strand<asio::any_io_executor>>(ex)) {
      asio::any_io_executor inner = s->get_inner_executor();  // a copy first: the strand lives in ex
      ex = std::move(inner);
    } else if (auto* s = executorAs<asio::strand<asio::io_context::executor_type>>(ex)) {
      return s->get_inner_executor();
    } else {
      return ex;
    }
  }
}

// Awaits work spawned on another strand without handing it the caller's cancellation: stopping
// goes through Stop, which delivers on the right strand.
inline auto detachedCancel() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

}  // namespace velkor::scan
