#include "h2raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <utility>
#include <vector>

namespace testlib::h2 {
namespace {

using C = Connection;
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

void take(Answer& a, const std::vector<Header>& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "grpc-status") a.grpcStatus = std::stoi(value);
    if (name == "grpc-message") a.grpcMessage = percentDecoded(value);
  }
}

}  // namespace

std::string grpcPrefix(uint32_t length, bool compressed) {
  std::string p(1, compressed ? '\1' : '\0');
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(length >> shift);
  return p;
}

Connection::Connection(const std::string& address, int acks) : acks_(acks) {
  const size_t colon = address.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that stops reading fails the send instead of holding it for good.
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot connect to " + address);
  }
  sendRaw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, ""));
}

Connection::~Connection() { ::close(fd_); }

std::string Connection::frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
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

std::string Connection::requestBlock(const std::string& address, const std::string& path,
                                     const std::vector<Header>& extra) {
  std::vector<Header> headers = {{":method", "POST"},
                                 {":scheme", "http"},
                                 {":path", path},
                                 {":authority", address},
                                 {"content-type", "application/grpc"},
                                 {"te", "trailers"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headerBlock(headers);
}

bool Connection::sendRaw(const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Connection::send(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  return sendRaw(frame(type, flags, stream, payload));
}

bool Connection::fill(size_t n, std::chrono::steady_clock::time_point until) {
  char buf[65536];
  while (in_.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      closed_ = true;
      return false;
    }
    if (got > 0) in_.append(buf, static_cast<size_t>(got));
  }
  return true;
}

std::optional<Connection::Frame> Connection::read(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  if (!fill(9, until)) return std::nullopt;
  const uint32_t len = static_cast<uint8_t>(in_[0]) << 16 | static_cast<uint8_t>(in_[1]) << 8 |
                       static_cast<uint8_t>(in_[2]);
  if (!fill(9 + len, until)) return std::nullopt;
  Frame f;
  f.type = static_cast<uint8_t>(in_[3]);
  f.flags = static_cast<uint8_t>(in_[4]);
  f.stream = (static_cast<uint8_t>(in_[5]) & 0x7f) << 24 | static_cast<uint8_t>(in_[6]) << 16 |
             static_cast<uint8_t>(in_[7]) << 8 | static_cast<uint8_t>(in_[8]);
  f.payload = in_.substr(9, len);
  in_.erase(0, 9 + len);
  if (f.type == kSettings && !(f.flags & kAck) && acks_ > 0) {
    --acks_;
    send(kSettings, kAck, 0, "");
  }
  if (f.type == kPing && !(f.flags & kAck)) send(kPing, kAck, 0, f.payload);
  return f;
}

namespace {

uint32_t be32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s.at(at))) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s.at(at + 1))) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s.at(at + 2))) << 8 | static_cast<uint8_t>(s.at(at + 3));
}

// The client's side of one call on stream 1: what it may still send and what came of it.
struct Exchange {
  Answer answer;
  Decoder hpack;
  std::string pendingBlock;
  bool ended = false;  // END_STREAM came; trailers may still continue in CONTINUATION frames
  bool done = false;
  int64_t connWindow = 65535, streamWindow = 65535, initialWindow = 65535;
  size_t maxFrame = 16384;

  void take(C::Frame f) {
    if (f.type == C::kSettings && !(f.flags & C::kAck)) {
      for (size_t i = 0; i + 6 <= f.payload.size(); i += 6) {
        const unsigned id = static_cast<uint8_t>(f.payload[i]) << 8 | static_cast<uint8_t>(f.payload[i + 1]);
        const uint32_t v = be32(f.payload, i + 2);
        if (id == 4) {
          streamWindow += static_cast<int64_t>(v) - initialWindow;
          initialWindow = v;
        }
        if (id == 5) maxFrame = v;
      }
    }
    if (f.type == C::kWindowUpdate && f.payload.size() == 4) {
      (f.stream == 0 ? connWindow : streamWindow) += be32(f.payload, 0) & 0x7fffffff;
    }
    if (f.type == C::kGoaway) throw std::runtime_error("the server went away");
    if (f.stream != 1) return;
    if (f.type == C::kRstStream) throw std::runtime_error("the server reset the stream");
    if ((f.type == C::kData || f.type == C::kHeaders) && (f.flags & C::kPadded)) {
      const size_t pad = static_cast<uint8_t>(f.payload.at(0));
      f.payload = f.payload.substr(1, f.payload.size() - 1 - pad);
    }
    if (f.type == C::kData) answer.data += f.payload;
    if (f.type == C::kHeaders) pendingBlock = (f.flags & C::kPriority) ? f.payload.substr(5) : f.payload;
    if (f.type == C::kContinuation) pendingBlock += f.payload;
    if ((f.type == C::kData || f.type == C::kHeaders) && (f.flags & C::kEndStream)) ended = true;
    const bool headersDone = (f.type == C::kHeaders || f.type == C::kContinuation) && (f.flags & C::kEndHeaders);
    if (headersDone) {
      testlib::h2::take(answer, hpack.decode(pendingBlock));
      pendingBlock.clear();
    }
    if (ended && (f.type == C::kData || headersDone)) done = true;
  }
  void next(C& c) {
    auto f = c.read(std::chrono::seconds(10));
    if (!f) throw std::runtime_error(c.closed() ? "connection closed by the server" : "no answer within 10 s");
    take(std::move(*f));
  }
};

Answer exchange(const std::string& address, const std::string& path, const std::vector<Header>& extra,
                const std::optional<std::string>& data, bool split) {
  Exchange x;
  try {
    C c(address, C::kEvery);
    const std::string block = C::requestBlock(address, path, extra);
    if (!c.send(C::kHeaders, data ? C::kEndHeaders : C::kEndHeaders | C::kEndStream, 1, block))
      throw std::runtime_error("connection lost while sending");
    if (data && !split && !c.send(C::kData, C::kEndStream, 1, *data))
      throw std::runtime_error("connection lost while sending");
    for (size_t sent = 0; data && split && sent < data->size() && !x.done;) {
      const int64_t room = std::min<int64_t>({x.connWindow, x.streamWindow, static_cast<int64_t>(x.maxFrame)});
      if (room <= 0) {
        x.next(c);
        continue;
      }
      const size_t n = std::min(data->size() - sent, static_cast<size_t>(room));
      const bool last = sent + n == data->size();
      // The answer may have come and the connection gone: what is left unsent does not matter then.
      if (!c.send(C::kData, last ? C::kEndStream : 0, 1, data->substr(sent, n))) break;
      sent += n;
      x.connWindow -= static_cast<int64_t>(n);
      x.streamWindow -= static_cast<int64_t>(n);
    }
    while (!x.done) x.next(c);
  } catch (const std::exception& e) {
    x.answer.failure = e.what();
  }
  return x.answer;
}

}  // namespace

Answer call(const std::string& address, const std::string& path, const std::optional<std::string>& data) {
  return exchange(address, path, {}, data, false);
}

Answer call(const std::string& address, const std::string& path, const std::vector<Header>& extra,
            const std::string& data) {
  return exchange(address, path, extra, data, true);
}

}  // namespace testlib::h2
