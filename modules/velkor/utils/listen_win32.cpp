#include "velkor/utils/listen.h"

namespace velkor {

// On Windows SO_REUSEADDR would let the check bind over a listener that holds the port; gRPC binds
// without it, and so does the check.
void allowAddressReuse(asio::ip::tcp::acceptor&) {}

}  // namespace velkor
