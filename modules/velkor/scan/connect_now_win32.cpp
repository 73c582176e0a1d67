#include "velkor/scan/connect_now.h"

namespace velkor::scan {

// Every attempt connects through the event loop, the completion port that Winsock's overlapped
// connect needs.
ConnectNow connectNow(asio::ip::tcp::socket&, const asio::ip::tcp::endpoint&, std::error_code& ec) {
  ec.clear();
  return ConnectNow::Unsupported;
}

std::error_code pendingError(asio::ip::tcp::socket&) { return {}; }

}  // namespace velkor::scan
