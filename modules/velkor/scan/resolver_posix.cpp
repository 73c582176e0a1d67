// The POSIX side of the resolver: c-ares opens and closes its own descriptors; the loop watches
// them through descriptor objects that never close them.
#include <ares.h>
#include <arpa/inet.h>

#include <asio/posix/stream_descriptor.hpp>

#include "velkor/scan/resolver_lookup.h"

namespace velkor::scan {
namespace {

struct Descriptors {
  using Socket = asio::posix::stream_descriptor;
  struct Owned {};
  template <class L>
  static std::unique_ptr<Socket> adopt(L& l, ares_socket_t fd) {
    return std::make_unique<Socket>(l.strand, fd);
  }
  template <class L>
  static void disown(L&, std::unique_ptr<Socket> s) {
    s->release();  // c-ares owns and closes the descriptor
  }
  template <class L>
  static void configure(L&) {}
};

}  // namespace

asio::awaitable<common::Result<std::vector<std::string>>> reverseLookup(Context ctx, std::string addr,
                                                                        std::chrono::nanoseconds timeout) {
  co_return co_await detail::reverseLookupWith<Descriptors>(std::move(ctx), std::move(addr), timeout);
}

}  // namespace velkor::scan
