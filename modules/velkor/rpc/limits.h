#pragma once
// What one caller's connections may cost the agent's gRPC server, whatever the caller sends.

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <chrono>
#include <cstddef>

namespace velkor {

// Streams open at once on one connection; gRPC's own default is unlimited.
inline constexpr int kMaxStreamsPerConnection = 1000;
// A connection that has not finished its HTTP/2 handshake by then is closed.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10000};
// The memory gRPC may take for its connections and calls before it sheds load.
inline constexpr size_t kServerMemoryQuota = size_t{512} << 20;

// Abseil's mutexes, which gRPC takes for every connection, check each lock against a graph of lock
// orders in a build without NDEBUG (Debian's): a global lock, a third of the CPU time of each new
// connection, and memory for every mutex. Off, before the first server is built.
void skipLockOrderChecks();

// Sets the bounds above on a server being built, and refuses compressed requests; the memory bound goes into quota, which becomes
// the server's (one quota per server, shared with its other bounds).
void applyConnectionLimits(grpc::ServerBuilder& builder, grpc::ResourceQuota& quota);

}  // namespace velkor
