#pragma once
// Opening the agent's listener: the address text is "host:port" exactly as formed from -b and -p,
// checked and bound here so that a wrong address or a port in use fails before the gRPC server starts.

#include <string>

#include <asio/ip/tcp.hpp>

#include "common/error.h"

namespace velkor {

// On success, the address in the form the gRPC server takes ("127.0.0.1:50051", "[::1]:50051",
// "[::]:50051" for every address).
common::Result<std::string> checkListenAddress(const std::string& address);

// The socket options of the check's bind that make it fail exactly where the server's would.
void allowAddressReuse(asio::ip::tcp::acceptor& acceptor);

}  // namespace velkor
