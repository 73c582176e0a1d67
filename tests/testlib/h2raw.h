#pragma once
// A gRPC call written frame by frame over a plain socket, for the requests that no gRPC client
// sends: any :path, a message cut short, a stream ended with no message at all.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testlib::h2 {

using Header = std::pair<std::string, std::string>;

struct Answer {
  int grpcStatus = -1;      // -1: no grpc-status came
  std::string grpcMessage;  // as sent, percent-encoding undone
  std::string data;         // the DATA payload of the answer (gRPC frames, prefixes included)
  std::string failure;      // set when the exchange itself went wrong (reset, closed, timed out)
};

// One call on a fresh connection to "host:port": HEADERS for `path`, then, when `data` is set, one
// DATA frame holding exactly those bytes; the last frame sent ends the stream.
Answer call(const std::string& address, const std::string& path, const std::optional<std::string>& data);

// One call whose request carries `extra` headers after gRPC's own, and `data` in as many DATA frames
// as the server's frame size and flow-control windows ask for (the answer may come before all is sent).
Answer call(const std::string& address, const std::string& path, const std::vector<Header>& extra,
            const std::string& data);

// The 5-byte prefix of a gRPC frame with `length` announced, flagged compressed or not.
std::string grpcPrefix(uint32_t length, bool compressed = false);

// A client connection driven frame by frame: the preface and an empty SETTINGS frame are sent at once;
// the first `acks` SETTINGS frames of the server are acknowledged as they are read, its PINGs always.
class Connection {
 public:
  static constexpr int kEvery = 1 << 30;
  Connection(const std::string& address, int acks);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The request headers of a call on `path` (literals, not indexed, not Huffman-coded), with `extra`.
  static std::string requestBlock(const std::string& address, const std::string& path,
                                  const std::vector<Header>& extra = {});
  // Sends a frame; false once the connection is lost.
  bool send(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
  // Sends bytes as they are (several frames at once).
  bool sendRaw(const std::string& bytes);
  static std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);

  struct Frame {
    uint8_t type = 0, flags = 0;
    uint32_t stream = 0;
    std::string payload;
  };
  // The next frame within `wait`; nullopt at its end or once the server closed the connection.
  std::optional<Frame> read(std::chrono::milliseconds wait);
  // Whether the server closed the connection (read or write failed for that reason).
  bool closed() const { return closed_; }
  int fd() const { return fd_; }

  enum Type : uint8_t {
    kData = 0,
    kHeaders = 1,
    kRstStream = 3,
    kSettings = 4,
    kPing = 6,
    kGoaway = 7,
    kWindowUpdate = 8,
    kContinuation = 9
  };
  static constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

 private:
  bool fill(size_t n, std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  int acks_;
  bool closed_ = false;
  std::string in_;
};

}  // namespace testlib::h2
