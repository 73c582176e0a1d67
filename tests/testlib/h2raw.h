#pragma once
// A gRPC call written frame by frame over a plain socket, for the requests that no gRPC client
// sends: any :path, a message cut short, a stream ended with no message at all.

#include <optional>
#include <string>

namespace testlib::h2 {

struct Answer {
  int grpcStatus = -1;      // -1: no grpc-status came
  std::string grpcMessage;  // as sent, percent-encoding undone
  std::string data;         // the DATA payload of the answer (gRPC frames, prefixes included)
  std::string failure;      // set when the exchange itself went wrong (reset, closed, timed out)
};

// One call on a fresh connection to "host:port": HEADERS for `path`, then, when `data` is set, one
// DATA frame holding exactly those bytes; the last frame sent ends the stream.
Answer call(const std::string& address, const std::string& path, const std::optional<std::string>& data);

// The 5-byte prefix of a gRPC frame: not compressed, `length` announced.
std::string grpcPrefix(uint32_t length);

}  // namespace testlib::h2
