#include "h2raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <utility>
#include <vector>

namespace testlib::h2 {
namespace {

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kContinuation = 9
};
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

using Header = std::pair<std::string, std::string>;

const Header kStaticTable[] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream & 0x7fffffff) >> shift);
  return f + payload;
}

// An HPACK integer with an n-bit prefix; `first` holds the bits above the prefix.
void putInt(std::string& out, uint8_t first, int n, size_t v) {
  const size_t max = (1u << n) - 1;
  if (v < max) {
    out += static_cast<char>(first | v);
    return;
  }
  out += static_cast<char>(first | max);
  for (v -= max; v >= 128; v >>= 7) out += static_cast<char>(0x80 | (v & 0x7f));
  out += static_cast<char>(v);
}

// Every header as a literal without indexing, names and values not Huffman-coded.
std::string headerBlock(const std::vector<Header>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    out += '\0';
    putInt(out, 0, 7, name.size());
    out += name;
    putInt(out, 0, 7, value.size());
    out += value;
  }
  return out;
}

class Decoder {
 public:
  std::vector<Header> decode(const std::string& block) {
    std::vector<Header> out;
    size_t i = 0;
    while (i < block.size()) {
      const uint8_t b = static_cast<uint8_t>(block[i]);
      if (b & 0x80) {
        out.push_back(entry(getInt(block, i, 7)));
      } else if ((b & 0xc0) == 0x40) {
        out.push_back(literal(block, i, 6));
        insert(out.back());
      } else if ((b & 0xe0) == 0x20) {
        maxSize_ = getInt(block, i, 5);
        evict();
      } else {
        out.push_back(literal(block, i, 4));
      }
    }
    return out;
  }

 private:
  static size_t getInt(const std::string& s, size_t& i, int n) {
    const size_t max = (1u << n) - 1;
    size_t v = static_cast<uint8_t>(s.at(i++)) & max;
    if (v < max) return v;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = static_cast<uint8_t>(s.at(i++));
      v += static_cast<size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  static std::string getString(const std::string& s, size_t& i) {
    if (static_cast<uint8_t>(s.at(i)) & 0x80) throw std::runtime_error("a Huffman-coded header string");
    const size_t n = getInt(s, i, 7);
    if (i + n > s.size()) throw std::runtime_error("a header string past its block");
    std::string v = s.substr(i, n);
    i += n;
    return v;
  }
  Header literal(const std::string& s, size_t& i, int n) {
    const size_t index = getInt(s, i, n);
    std::string name = index == 0 ? getString(s, i) : entry(index).first;
    return {std::move(name), getString(s, i)};
  }
  Header entry(size_t index) const {
    if (index >= 1 && index <= std::size(kStaticTable)) return kStaticTable[index - 1];
    const size_t d = index - std::size(kStaticTable) - 1;
    if (index == 0 || d >= dynamic_.size()) throw std::runtime_error("a header index out of the tables");
    return dynamic_[d];
  }
  void insert(const Header& h) {
    dynamic_.push_front(h);
    size_ += 32 + h.first.size() + h.second.size();
    evict();
  }
  void evict() {
    while (size_ > maxSize_ && !dynamic_.empty()) {
      size_ -= 32 + dynamic_.back().first.size() + dynamic_.back().second.size();
      dynamic_.pop_back();
    }
  }

  std::deque<Header> dynamic_;
  size_t size_ = 0, maxSize_ = 4096;
};

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

class Socket {
 public:
  explicit Socket(const std::string& address) {
    const size_t colon = address.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr) != 1) {
      throw std::runtime_error("not an IPv4 address: " + address);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot connect to " + address);
    }
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void send(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("connection lost while sending");
      done += static_cast<size_t>(n);
    }
  }
  std::string read(size_t n) {
    std::string out(n, '\0');
    for (size_t done = 0; done < n;) {
      const ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
      if (got == 0) throw std::runtime_error("connection closed by the server");
      if (got < 0) throw std::runtime_error("no answer within 10 s");
      done += static_cast<size_t>(got);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

void take(Answer& a, const std::vector<Header>& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "grpc-status") a.grpcStatus = std::stoi(value);
    if (name == "grpc-message") a.grpcMessage = percentDecoded(value);
  }
}

}  // namespace

std::string grpcPrefix(uint32_t length) {
  std::string p(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(length >> shift);
  return p;
}

Answer call(const std::string& address, const std::string& path, const std::optional<std::string>& data) {
  Answer answer;
  try {
    Socket s(address);
    const std::string block = headerBlock({{":method", "POST"},
                                           {":scheme", "http"},
                                           {":path", path},
                                           {":authority", address},
                                           {"content-type", "application/grpc"},
                                           {"te", "trailers"}});
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, "");
    out += frame(kHeaders, data ? kEndHeaders : kEndHeaders | kEndStream, 1, block);
    if (data) out += frame(kData, kEndStream, 1, *data);
    s.send(out);

    Decoder hpack;
    std::string pendingBlock;
    bool ended = false;  // END_STREAM came; trailers may still continue in CONTINUATION frames
    for (;;) {
      const std::string head = s.read(9);
      const uint32_t len = static_cast<uint8_t>(head[0]) << 16 | static_cast<uint8_t>(head[1]) << 8 |
                           static_cast<uint8_t>(head[2]);
      const uint8_t type = static_cast<uint8_t>(head[3]), flags = static_cast<uint8_t>(head[4]);
      const uint32_t stream = (static_cast<uint8_t>(head[5]) & 0x7f) << 24 | static_cast<uint8_t>(head[6]) << 16 |
                              static_cast<uint8_t>(head[7]) << 8 | static_cast<uint8_t>(head[8]);
      std::string payload = s.read(len);
      if (type == kSettings && !(flags & kAck)) s.send(frame(kSettings, kAck, 0, ""));
      if (type == kPing && !(flags & kAck)) s.send(frame(kPing, kAck, 0, payload));
      if (type == kGoaway) throw std::runtime_error("the server went away");
      if (stream != 1) continue;
      if (type == kRstStream) throw std::runtime_error("the server reset the stream");
      if ((type == kData || type == kHeaders) && (flags & kPadded)) {
        const size_t pad = static_cast<uint8_t>(payload.at(0));
        payload = payload.substr(1, payload.size() - 1 - pad);
      }
      if (type == kData) answer.data += payload;
      if (type == kHeaders) pendingBlock = (flags & kPriority) ? payload.substr(5) : payload;
      if (type == kContinuation) pendingBlock += payload;
      if ((type == kData || type == kHeaders) && (flags & kEndStream)) ended = true;
      const bool headersDone = (type == kHeaders || type == kContinuation) && (flags & kEndHeaders);
      if (headersDone) {
        take(answer, hpack.decode(pendingBlock));
        pendingBlock.clear();
      }
      if (ended && (type == kData || headersDone)) break;
    }
  } catch (const std::exception& e) {
    answer.failure = e.what();
  }
  return answer;
}

}  // namespace testlib::h2
