#include "velkor/utils/listen.h"

namespace velkor {

// gRPC binds with SO_REUSEADDR: a port whose last connections wait in TIME_WAIT is free to it.
void allowAddressReuse(asio::ip::tcp::acceptor& acceptor) {
  asio::error_code ignored;
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
}

}  // namespace velkor
