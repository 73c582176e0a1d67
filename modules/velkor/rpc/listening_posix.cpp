// The agent's own accept loop in front of gRPC. A connection is accepted at once and waits here,
// costing a descriptor and nothing else, until its first bytes arrive; then gRPC gets it with its
// bytes still unread in the socket. One that closes first or sends nothing within the handshake
// time-out is closed here.
//
// gRPC 1.51 holds a caller to the limits of its SETTINGS (the streams at once on a connection, the
// size of a header block) only once the caller acknowledged them: one that never does would have
// none. So a plaintext caller is first sent a SETTINGS frame of the agent's own, with the stream cap,
// and must acknowledge it before gRPC sees the connection; what it sends before that is held to the
// cap and to a megabyte. A caller that acknowledges that frame and not gRPC's is not held to gRPC's
// limits yet: gRPC reads what is in the socket before it sends its SETTINGS, so the acknowledgement
// left there counts for nothing. Over TLS the bytes cannot be read here: gRPC gets the connection at
// once.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <climits>
#include <list>
#include <string_view>

#include "common/netaddr.h"
#include "velkor/rpc/keepalive.h"
#include "velkor/rpc/limits.h"
#include "velkor/rpc/tsan.h"
#include "velkor/rpc/listening.h"
#include "velkor/utils/budget.h"
#include "velkor/utils/resources.h"

namespace velkor {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// How long accepting pauses when the system refuses it a descriptor: short, so that a caller is
// taken in soon after descriptors are free again.
constexpr auto kShortagePause = std::chrono::milliseconds(10);
// A shortage is over once no accept has been refused for this long.
constexpr auto kCalm = std::chrono::seconds(1);
// What is looked at of a new connection at once.
constexpr size_t kFirstBytes = 64 * 1024;
// A caller may open streams and send the first window of their messages before it has the agent's
// SETTINGS; what it sent before its acknowledgement is kept for gRPC, up to this.
constexpr size_t kMostBeforeAcknowledging = 1024 * 1024;
// How often a connection whose next frame header came in part is looked at again: those bytes stay
// in the socket, which stays readable, so a wait for more could not tell new bytes from old.
constexpr auto kLookAgain = std::chrono::milliseconds(1);

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A SETTINGS frame with the one limit of gRPC's that a caller must know before it has gRPC's own:
// the streams at once (a caller may open streams before it has SETTINGS, counted below).
constexpr char kSettings[] = {0,
                              0,
                              6,
                              4,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              3,
                              0,
                              0,
                              static_cast<char>(kMaxStreamsPerConnection >> 8),
                              static_cast<char>(kMaxStreamsPerConnection & 0xff)};
static_assert(kMaxStreamsPerConnection < 0x10000);
constexpr uint8_t kHeadersType = 1;
constexpr uint8_t kSettingsType = 4, kAckFlag = 1;

bool isShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

enum class Opening {
  Partial,       // not yet known
  Tls,           // not HTTP/2 in the clear: gRPC's to answer
  Other,         // a plaintext caller that is not HTTP/2
  Settings,      // the preface and a SETTINGS frame: time to send the agent's
  Acknowledged,  // ... and, after them, an acknowledgement
};

struct Seen {
  Opening opening = Opening::Partial;
  size_t whole = 0;     // the bytes of the preface and the whole frames before an acknowledgement
  int64_t streams = 0;  // HEADERS frames among them: the most streams they can open
};

// What the first bytes of a connection show.
Seen opening(std::string_view b) {
  if (b.empty()) return {};
  if (b[0] == 0x16) return {Opening::Tls};  // a TLS handshake record
  if (b.size() < kClientPreface.size())
    return {kClientPreface.substr(0, b.size()) == b ? Opening::Partial : Opening::Other};
  if (b.substr(0, kClientPreface.size()) != kClientPreface) return {Opening::Other};
  bool settings = false;
  int64_t streams = 0;
  for (size_t at = kClientPreface.size();;) {
    const Opening sofar = settings ? Opening::Settings : Opening::Partial;
    if (b.size() < at + 9) return {sofar, at, streams};
    const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(b[at + i])); };
    const size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    const bool isSettings = byte(3) == kSettingsType;
    // The first frame is the caller's SETTINGS; an acknowledgement counts only once it came.
    if (!settings && !(isSettings && (byte(4) & kAckFlag) == 0)) return {Opening::Other};
    if (settings && isSettings && (byte(4) & kAckFlag) != 0) return {Opening::Acknowledged, at, streams};
    if (b.size() < at + 9 + length) return {sofar, at, streams};
    if (byte(3) == kHeadersType) ++streams;
    settings = true;
    at += 9 + length;
  }
}

}  // namespace

struct Listener::State {
  std::shared_ptr<LoggersT> log;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  int port = 0;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> grpc;
  std::thread thread;

  // Connections waiting for their first bytes, oldest first: all wait the same time, so the front
  // is always the next to expire.
  // A handler holds only a weak reference: its connection may be closed at its deadline after its
  // wait completed and before the handler ran.
  struct Waiting {
    tcp::socket socket;
    Clock::time_point deadline;
    std::list<std::shared_ptr<Waiting>>::iterator at;
    bool looking = false;       // among those looked at again and again
    bool settingsSent = false;  // the agent's SETTINGS went out
    std::string taken;          // what was taken from the socket: gRPC reads it first
  };
  std::list<std::shared_ptr<Waiting>> waiting;
  tcp protocol = tcp::v4();
  asio::steady_timer expiry{io};
  bool expiryArmed = false;
  asio::steady_timer pause{io};
  // Connections that sent part of their opening, looked at every kLookAgain.
  std::list<std::weak_ptr<Waiting>> looking;
  asio::steady_timer lookAgain{io};
  bool lookArmed = false;
  // A shortage lasts until no accept has been refused for a while: at the limit, each descriptor
  // freed is taken by the next connection, and accepting alternates with refusals.
  asio::steady_timer calm{io};
  int64_t refusedInShortage = 0;  // 0 when the listener is not short
  Clock::time_point lastRefused;
  char buffer[kFirstBytes];

  void acceptAll();
  void admit(int fd);
  void firstBytes(const std::shared_ptr<Waiting>& c);
  // Looks at what came; false while the connection must wait for more.
  bool look(const std::shared_ptr<Waiting>& c);
  void armLook();
  void handOver(int fd, const std::string& taken);
  void armExpiry();
  void shortOf(int err);
  void awaitCalm();
};

// Takes every connection waiting in the backlog, then waits for the next: the wait only wakes for
// a new arrival, so none may be left behind.
void Listener::State::acceptAll() {
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      admit(fd);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (err == EBADF || err == EINVAL || err == ENOTSOCK) return;  // the listener is closed
    if (isShortage(err)) {
      shortOf(err);
      pause.expires_after(kShortagePause);
      pause.async_wait([this](const asio::error_code& ec) {
        if (!ec) acceptAll();
      });
      return;
    }
    // A connection that failed before it was taken (reset, a network error): the next one.
  }
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const asio::error_code& ec) {
    if (!ec) acceptAll();
  });
}

void Listener::State::shortOf(int err) {
  budgets::countRefused();
  lastRefused = Clock::now();
  if (refusedInShortage++ > 0) return;
  auto f = budgets::figures();
  // Counting them takes a descriptor too.
  if (err == EMFILE && f.descriptors < 0) f.descriptors = descriptorLimit();
  log->Error.Printf(
      "the listener could not accept a connection (accept: %s): it tries again every %lld ms until "
      "descriptors are free; %s",
      common::errnoText(err).c_str(), static_cast<long long>(kShortagePause.count()), budgets::describe(f).c_str());
  awaitCalm();
}

void Listener::State::awaitCalm() {
  calm.expires_at(lastRefused + kCalm);
  calm.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    if (Clock::now() < lastRefused + kCalm) return awaitCalm();
    log->Info.Printf("the listener accepts connections again, after %lld refused accepts; %s",
                     static_cast<long long>(refusedInShortage), budgets::describe(budgets::figures()).c_str());
    refusedInShortage = 0;
  });
}

void Listener::State::admit(int fd) {
  // Most of a connect-and-close flood has closed by now: such a connection costs its accept and its
  // close alone, no registration with the loop, so that accepting keeps ahead of the flood (behind
  // it the backlog overflows, and a caller's SYN waits for its retransmission).
  char first = 0;
  const ssize_t n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    ::close(fd);
    return;
  }
  asio::error_code ec;
  tcp::socket socket(io);
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto c = std::make_shared<Waiting>(
      Waiting{std::move(socket), Clock::now() + kHandshakeTimeout, {}, false, false, {}});
  c->at = waiting.insert(waiting.end(), c);
  // What has come already is looked at before anything is watched.
  if (look(c)) return;
  if (!c->looking) firstBytes(c);
  armExpiry();
}

void Listener::State::firstBytes(const std::shared_ptr<Waiting>& c) {
  c->socket.async_wait(tcp::socket::wait_read, [this, w = std::weak_ptr<Waiting>(c)](const asio::error_code& ec) {
    auto c = w.lock();
    if (!c || ec) return;  // closed at its deadline or at the stop
    if (!look(c) && !c->looking) firstBytes(c);
  });
}

// What came is looked at where it lies; whole frames before the caller's acknowledgement are taken
// from the socket for gRPC, which reads them first, so that the caller may go on sending. The
// acknowledgement and what follows stay in the socket.
bool Listener::State::look(const std::shared_ptr<Waiting>& c) {
  const int fd = c->socket.native_handle();
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
  const int err = errno;
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return false;
  if (n <= 0) {
    waiting.erase(c->at);  // closed, or failed, before its opening was whole
    return true;
  }
  std::string view = c->taken;
  view.append(buffer, static_cast<size_t>(n));
  const Seen seen = opening(view);
  Opening o = seen.opening;
  if (o == Opening::Settings && !c->settingsSent) {
    c->settingsSent = ::send(fd, kSettings, sizeof kSettings, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof kSettings;
    if (!c->settingsSent) o = Opening::Other;
  }
  // Everything up to the acknowledgement is gRPC's to read first.
  size_t take = seen.whole > c->taken.size() ? seen.whole - c->taken.size() : 0;
  if (o == Opening::Tls || o == Opening::Other) take = 0;
  if (take > 0) {
    const ssize_t got = ::recv(fd, buffer, take, MSG_DONTWAIT);
    if (got != static_cast<ssize_t>(take)) {
      o = Opening::Other;
    } else {
      c->taken.append(buffer, take);
    }
  }
  // gRPC holds what came before the acknowledgement to no limit: it must be within them already.
  if (o != Opening::Tls && (c->taken.size() > kMostBeforeAcknowledging || seen.streams > kMaxStreamsPerConnection))
    o = Opening::Other;
  if (o == Opening::Other) {
    waiting.erase(c->at);
    return true;
  }
  if (o == Opening::Partial || o == Opening::Settings) {
    // Only part of a frame's header is left in the socket: it stays readable until the rest comes.
    if (take == 0 && !c->looking) {
      c->looking = true;
      looking.push_back(c);
      armLook();
    }
    if (take > 0) c->looking = false;  // waits for bytes again
    return false;
  }
  asio::error_code ignored;
  const int handed = c->socket.release(ignored);
  std::string taken = std::move(c->taken);
  waiting.erase(c->at);
  if (handed >= 0) handOver(handed, taken);
  return true;
}

void Listener::State::armLook() {
  if (lookArmed || looking.empty()) return;
  lookArmed = true;
  lookAgain.expires_after(kLookAgain);
  lookAgain.async_wait([this](const asio::error_code& ec) {
    lookArmed = false;
    if (ec) return;
    for (auto it = looking.begin(); it != looking.end();) {
      auto c = it->lock();
      if (!c || look(c)) {
        it = looking.erase(it);
      } else if (!c->looking) {
        it = looking.erase(it);  // more came: it waits for the next bytes
        firstBytes(c);
      } else {
        ++it;
      }
    }
    armLook();
  });
}

void Listener::State::handOver(int fd, const std::string& taken) {
  // What gRPC sets on the connections of its own listener: no Nagle delay, and the keepalive's
  // answer time as TCP's own bound on unacknowledged data.
  const int one = 1;
  const int userTimeout = static_cast<int>(kKeepalive.answerWithin.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
  p.listener_fd = acceptor.native_handle();
  p.fd = tsan::handOverDescriptor(fd);
  if (p.fd < 0) return;
  if (!taken.empty()) {
    grpc::Slice bytes(taken.data(), taken.size());
    p.read_buffer = grpc::ByteBuffer(&bytes, 1);
  }
  grpc->HandleNewConnection(&p);
}

void Listener::State::armExpiry() {
  if (expiryArmed || waiting.empty()) return;
  expiryArmed = true;
  expiry.expires_at(waiting.front()->deadline);
  expiry.async_wait([this](const asio::error_code& ec) {
    expiryArmed = false;
    if (ec) return;
    const auto now = Clock::now();
    while (!waiting.empty() && waiting.front()->deadline <= now) waiting.pop_front();
    armExpiry();
  });
}

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() { stop(); }

common::Result<std::unique_ptr<Listener>> Listener::open(const std::string& host, int port,
                                                         grpc::ServerBuilder& builder,
                                                         std::shared_ptr<grpc::ServerCredentials> creds,
                                                         std::shared_ptr<LoggersT> log) {
  asio::error_code ec;
  const auto ip = asio::ip::make_address(common::net::unbracketed(host), ec);
  if (ec) return common::Error::msg("address " + host + ": " + ec.message());
  const tcp::endpoint at(ip, static_cast<uint16_t>(port));

  const int fd = ::socket(ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Error::syscall("socket", errno);
  auto fail = [fd](const char* call) {
    const int err = errno;
    ::close(fd);
    return common::Error::syscall(call, err);
  };
  const int one = 1, zero = 0;
  // As gRPC binds: a port whose last connections wait in TIME_WAIT is free, and never shared
  // with a second agent (no SO_REUSEPORT).
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  // Every address means IPv4 ones too.
  if (ip.is_v6() && ip.is_unspecified() && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)
    return fail("setsockopt");
  if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) return fail("bind");
  // The system caps the backlog at its own maximum.
  if (::listen(fd, INT_MAX) != 0) return fail("listen");

  auto state = std::make_unique<State>();
  state->log = std::move(log);
  state->acceptor.assign(at.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return common::Error::msg("listen: " + ec.message());
  }
  state->protocol = at.protocol();
  state->port = state->acceptor.local_endpoint(ec).port();
  if (ec) return common::Error::msg("getsockname: " + ec.message());
  state->grpc = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, std::move(creds));
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

int Listener::port() const { return state_->port; }

void Listener::start() {
  state_->thread = std::thread([s = state_.get()] {
    s->acceptAll();
    s->io.run();
  });
}

void Listener::stop() {
  if (!state_) return;
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
  asio::error_code ignored;
  state_->acceptor.close(ignored);
  state_->looking.clear();
  state_->waiting.clear();
}

}  // namespace velkor
