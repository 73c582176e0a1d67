// The agent's own accept loop in front of gRPC. A connection is accepted at once and waits here,
// costing a descriptor and nothing else, until its first bytes arrive; then gRPC gets it with those
// bytes. One that closes first or sends nothing within the handshake time-out is closed here.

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
// What is read of a new connection before gRPC takes it over (the rest stays in the socket).
constexpr size_t kFirstBytes = 16 * 1024;

bool isShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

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
  };
  std::list<std::shared_ptr<Waiting>> waiting;
  tcp protocol = tcp::v4();
  asio::steady_timer expiry{io};
  bool expiryArmed = false;
  asio::steady_timer pause{io};
  // A shortage lasts until no accept has been refused for a while: at the limit, each descriptor
  // freed is taken by the next connection, and accepting alternates with refusals.
  asio::steady_timer calm{io};
  int64_t refusedInShortage = 0;  // 0 when the listener is not short
  Clock::time_point lastRefused;
  char buffer[kFirstBytes];

  void acceptAll();
  void admit(int fd);
  void firstBytes(const std::shared_ptr<Waiting>& c);
  void handOver(int fd, size_t n);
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
  // Most of a connect-and-close flood has already closed by now: no need to watch those.
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  const int err = errno;
  if (n > 0) return handOver(fd, static_cast<size_t>(n));
  if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) {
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
  auto c = std::make_shared<Waiting>(Waiting{std::move(socket), Clock::now() + kHandshakeTimeout, {}});
  c->at = waiting.insert(waiting.end(), c);
  firstBytes(c);
  armExpiry();
}

void Listener::State::firstBytes(const std::shared_ptr<Waiting>& c) {
  c->socket.async_wait(tcp::socket::wait_read, [this, w = std::weak_ptr<Waiting>(c)](const asio::error_code& ec) {
    auto c = w.lock();
    if (!c || ec) return;  // closed at its deadline or at the stop
    const ssize_t n = ::recv(c->socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
    const int err = errno;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return firstBytes(c);
    int fd = -1;
    if (n > 0) {
      asio::error_code ignored;
      fd = c->socket.release(ignored);
    }
    waiting.erase(c->at);
    if (fd >= 0) handOver(fd, static_cast<size_t>(n));
  });
}

void Listener::State::handOver(int fd, size_t n) {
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
  grpc::Slice bytes(buffer, n);
  p.read_buffer = grpc::ByteBuffer(&bytes, 1);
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
  state_->waiting.clear();
}

}  // namespace velkor
