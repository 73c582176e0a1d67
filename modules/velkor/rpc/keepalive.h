#pragma once
// Keepalive: the agent pings a connection that has been quiet, closes it when the peer does not
// answer in time (a vanished caller's calls are cancelled, and their scans stop), and lets gRPC
// refuse clients that ping it too often.

#include <grpcpp/server_builder.h>

#include <chrono>

namespace velkor {

struct Keepalive {
  std::chrono::milliseconds pingAfterQuiet;  // a ping once the connection has been quiet this long
  std::chrono::milliseconds answerWithin;    // no answer by then: the connection is closed
  std::chrono::milliseconds minClientPing;   // clients pinging more often are sent away
};

// The agent's values (the README lists them); tests pass shorter ones.
inline constexpr Keepalive kKeepalive{std::chrono::minutes(2), std::chrono::seconds(20), std::chrono::seconds(10)};

void applyKeepalive(grpc::ServerBuilder& builder, const Keepalive& k = kKeepalive);

}  // namespace velkor
