// The agent under careless or hostile load, in a private network namespace and with a lowered
// descriptor limit so that each case runs in seconds: it keeps accepting, its work stays bounded,
// and what a call started is given back when the call ends.

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <zlib.h>

#include "agent.h"
#include "../scan/resolver_env.h"
#include "fake_hosts.h"
#include "h2raw.h"
#include "../rpc/pki.h"
#include "scrape.h"
#include "timing.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> limitTo(int descriptors) {
  const std::string n = std::to_string(descriptors);
  return {"prlimit", "--nofile=" + n + ":" + n, "--"};
}

// A connection of its own: gRPC would otherwise share one among channels to the same address.
std::shared_ptr<grpc::Channel> freshChannel(const testlib::Agent& a) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(a.address(), grpc::InsecureChannelCredentials(), args);
}

// A status call over a new connection; true when it was answered healthy within the wait.
bool statusOnNewConnection(const testlib::Agent& a, std::chrono::milliseconds wait,
                           server::ServerStatus* out = nullptr) {
  auto stub = server::Velkor::NewStub(freshChannel(a));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + wait);
  server::ServerStatus st;
  auto s = stub->GetServerStatus(&ctx, {}, &st);
  if (out) *out = st;
  return s.ok() && st.healthy();
}

int openDescriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Waits until cond holds; false at the bound.
template <class Cond>
bool within(std::chrono::milliseconds bound, Cond cond) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Watches the agent from a thread of its own: its tasks and descriptors at their highest, and
// whether a status call over a new connection was answered each time it was asked.
class Watch {
 public:
  Watch(const testlib::Agent& a, pid_t pid) : a_(a), pid_(pid) {
    t_ = std::thread([this] {
      while (!done_) {
        server::ServerStatus st;
        const auto t0 = Clock::now();
        const bool ok = statusOnNewConnection(a_, testlib::bound(1000ms), &st);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        slowest_ = std::max<int64_t>(slowest_, took);
        ++asked_;
        if (!ok) ++unanswered_;
        peakTasks_ = std::max<int64_t>(peakTasks_, st.running_routines());
        std::this_thread::sleep_for(100ms);
      }
    });
    // Descriptors are counted far more often: a burst of them may last a fraction of a second.
    fdsT_ = std::thread([this] {
      while (!done_) {
        peakFds_ = std::max(peakFds_.load(), openDescriptors(pid_));
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Watch() { stop(); }
  void stop() {
    done_ = true;
    if (t_.joinable()) t_.join();
    if (fdsT_.joinable()) fdsT_.join();
  }
  int asked() const { return asked_; }
  int unanswered() const { return unanswered_; }
  int64_t peakTasks() const { return peakTasks_; }
  // The longest a status call took, in milliseconds.
  int64_t slowest() const { return slowest_; }
  int peakFds() const { return peakFds_; }

 private:
  const testlib::Agent& a_;
  pid_t pid_;
  std::atomic<bool> done_{false};
  std::atomic<int> asked_{0}, unanswered_{0}, peakFds_{0};
  std::atomic<int64_t> peakTasks_{0}, slowest_{0};
  std::thread t_, fdsT_;
};

// What a sanitized build's allocator keeps of freed memory on top (AddressSanitizer's quarantine
// holds up to 256 MiB): the attacks these bounds catch take gigabytes.
constexpr int64_t kAllocatorKeeps = testlib::kSlowdown > 1 ? int64_t{256} << 20 : 0;

// The most resident memory the process ever had, in bytes.
int64_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A probe holds a task, up to five attempts and its address's task: the most the budget of probes in
// flight lets every scan together hold, with room for the calls themselves.
constexpr int64_t kMostTasks = 16384 * 7 + 5000;

TEST(Abuse, ConnectionChurnThenAFreshConnectionIsAnswered) {
  testlib::Agent agent({}, testlib::velkorPath(), {}, limitTo(512));
  const int port = std::stoi(agent.address().substr(agent.address().rfind(':') + 1));
  // More connections than the agent has descriptors, opened and left without a byte.
  std::vector<int> socks;
  for (int i = 0; i < 800; ++i) {
    const int fd = testlib::connectLoopback(port, false);
    ASSERT_GE(fd, 0);
    socks.push_back(fd);
  }
  // Held until the agent has taken in all it could: its descriptors at the limit.
  const pid_t pid = agent.process().pid();
  EXPECT_TRUE(within(testlib::bound(5000ms), [&] { return openDescriptors(pid) >= 500; })) << openDescriptors(pid);
  std::this_thread::sleep_for(200ms);
  for (int fd : socks) ::close(fd);
  const auto freed = Clock::now();
  EXPECT_TRUE(within(testlib::bound(1000ms), [&] { return statusOnNewConnection(agent, 200ms); }))
      << agent.process().err();
  EXPECT_LT(Clock::now() - freed, testlib::bound(1000ms));
  // One line when the shortage began, one when it ended (a second without a refused accept).
  const std::string shortage =
      "the listener could not accept a connection (accept: Too many open files): it tries again every "
      "10 ms until descriptors are free";
  const std::string recovered = "the listener accepts connections again, after ";
  within(1000ms + testlib::bound(2000ms), [&] { return countOf(agent.process().out(), recovered) > 0; });
  EXPECT_EQ(countOf(agent.process().err(), shortage), 1) << agent.process().err();
  EXPECT_EQ(countOf(agent.process().out(), recovered), 1) << agent.process().out();
  // And it goes on: the next calls over the same new connection as well.
  auto stub = server::Velkor::NewStub(freshChannel(agent));
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    server::ServerStatus st;
    EXPECT_TRUE(stub->GetServerStatus(&ctx, {}, &st).ok());
  }
}

// The connections the system holds for the listener on port until the agent accepts them, as its
// line in /proc/net/tcp of the test's namespace tells; -1 when it has none.
int acceptQueue(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char local[64], remote[64];
  unsigned state = 0, txq = 0, rxq = 0;
  while (std::getline(tcp, line)) {
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %x %x:%x", local, remote, &state, &txq, &rxq) != 5) continue;
    const char* colon = std::strchr(local, ':');
    if (state == 0x0A && colon != nullptr && std::strtol(colon + 1, nullptr, 16) == port)
      return static_cast<int>(rxq);
  }
  return -1;
}

// Connections opened and closed at full speed without a byte never queue a real caller behind them.
TEST(Abuse, AStatusCallIsAnsweredThroughAConnectionChurn) {
  testlib::Agent agent({}, testlib::velkorPath(), {}, limitTo(4096));
  const int port = std::stoi(agent.address().substr(agent.address().rfind(':') + 1));
  const pid_t pid = agent.process().pid();
  ASSERT_EQ(acceptQueue(port), 0);
  Watch watch(agent, pid);
  // As fast as one thread can for 3 s, faster than gRPC's own accepting thread sets connections up
  // (behind it the backlog fills, and a new caller waits for its SYN to be sent again). Each is
  // reset rather than closed, so that no port is left in TIME_WAIT and the churn may go on. The
  // churning thread yields to the agent's: on a busy machine the agent's accepting thread, woken by
  // the churn, would otherwise wait behind it for its turn while the backlog overflows, and the
  // race would be the scheduler's rather than the agent's work per connection against the churn's.
  // Nor does it let the backlog (4096) fill: a full one drops a caller's SYN or its handshake's last
  // ACK, sent again only after 1 s, then 3 s, however promptly the agent answers what it accepted,
  // and a sanitized agent on few cores falls behind a thread that does nothing but connect, whatever
  // the priorities (another test's processes share its cores). An agent that accepts slowly holds the
  // churn back instead: the count of connections bounds it from below.
  constexpr int kMostQueued = 1024;
  int opened = 0, paused = 0;
  std::thread churn([&] {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    const auto until = Clock::now() + 3s;
    const linger reset{1, 0};
    while (Clock::now() < until) {
      if (acceptQueue(port) > kMostQueued) {
        ++paused;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::vector<int> batch;
      for (int i = 0; i < 250; ++i) {
        const int fd = testlib::connectLoopback(port, false);
        if (fd < 0) continue;
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        batch.push_back(fd);
      }
      for (int fd : batch) ::close(fd);
      opened += static_cast<int>(batch.size());
    }
  });
  churn.join();
  watch.stop();
  EXPECT_GT(opened, 5000) << "paused " << paused << " times for the agent to take them in";
  // Answered, and soon enough to be asked again and again.
  EXPECT_EQ(watch.unanswered(), 0) << "of " << watch.asked() << " status calls during " << opened << " connections";
  EXPECT_GE(watch.asked(), 5) << "the slowest answer took " << watch.slowest() << " ms";
  // None of them was left open.
  EXPECT_TRUE(within(testlib::bound(2000ms), [&] { return openDescriptors(pid) < 64; })) << openDescriptors(pid);
}

// Reads (and drops) what the agent sends until it closes the connection or `until` passes; the
// moment of the close, or nullopt.
std::optional<Clock::time_point> closedBy(int fd, Clock::time_point until) {
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return std::nullopt;
    timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return Clock::now();
    if (n < 0 && errno != EINTR && errno != EAGAIN) return std::nullopt;
  }
}

TEST(Abuse, AConnectionThatNeverCompletesItsHandshakeIsClosedAtTenSeconds) {
  constexpr auto kHandshakeTimeout = 10s;
  // Slack for the close to reach us once the agent's timer has fired.
  constexpr auto kSlack = 1000ms;
  testlib::Agent agent({}, testlib::velkorPath(), {}, limitTo(512));
  const int port = std::stoi(agent.address().substr(agent.address().rfind(':') + 1));
  // The client's preface is 24 bytes, then its SETTINGS frame completes the handshake.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"part of the preface", preface.substr(0, 10)},
      {"the preface without SETTINGS", preface},
  };
  std::vector<std::future<std::optional<Clock::duration>>> held;
  for (const auto& c : cases) {
    held.push_back(std::async(std::launch::async, [&]() -> std::optional<Clock::duration> {
      const int fd = testlib::connectLoopback(port);
      if (fd < 0) return std::nullopt;
      const auto opened = Clock::now();
      if (!c.sent.empty() &&
          ::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(c.sent.size())) {
        ::close(fd);
        return std::nullopt;
      }
      auto closed = closedBy(fd, opened + kHandshakeTimeout + 2 * testlib::bound(kSlack));
      ::close(fd);
      if (!closed) return std::nullopt;
      return *closed - opened;
    }));
  }
  for (size_t i = 0; i < held.size(); ++i) {
    const auto took = held[i].get();
    ASSERT_TRUE(took.has_value()) << cases[i].name << ": the agent did not close it";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*took);
    // gRPC's clock counts whole milliseconds and is read once per batch of work: its timer may
    // fire a little before the exact ten seconds.
    EXPECT_GE(*took, kHandshakeTimeout - 10ms) << cases[i].name << ": closed after " << ms.count() << " ms";
    EXPECT_LE(*took, kHandshakeTimeout + testlib::bound(kSlack))
        << cases[i].name << ": closed after " << ms.count() << " ms";
  }
  // A caller that completes its handshake is served as ever.
  EXPECT_TRUE(statusOnNewConnection(agent, testlib::bound(1000ms)));
}

TEST(Abuse, ASilentRangeAtTheLargestParallelismLeavesTheListenerAccepting) {
  // Every SYN to the range vanishes: each attempt holds its socket until the time-out.
  ASSERT_TRUE(
      testlib::sh("nft add table inet silent && nft add chain inet silent c "
                  "'{ type filter hook output priority 0; }' && "
                  "nft add rule inet silent c ip daddr 127.3.0.0/23 drop"));
  testlib::Agent agent({}, testlib::velkorPath(), {}, limitTo(1024));
  const pid_t pid = agent.process().pid();
  Watch watch(agent, pid);
  server::ScanNetworkArgs req;
  req.set_net_cidr("127.3.0.0/23");
  req.set_parallel_ips(16384);
  req.set_port_timeout(std::chrono::nanoseconds(500ms).count());
  server::JsonResult rsp;
  grpc::ClientContext ctx;
  auto s = agent.stub()->ScanNetwork(&ctx, req, &rsp);
  watch.stop();
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(std::regex_match(
      rsp.json(), std::regex(R"(\{"cidr":"127.3.0.0/23","scanDuration":\d+,"error":null,"ips":\[\]\})")))
      << rsp.json();
  EXPECT_GT(watch.asked(), 3);
  EXPECT_EQ(watch.unanswered(), 0);
  // The probes' sockets stayed within their budget, well short of the limit.
  EXPECT_LT(watch.peakFds(), 1024 - 128);
  EXPECT_EQ(agent.process().err().find("Failed accept4"), std::string::npos) << agent.process().err();
  EXPECT_EQ(agent.process().err().find("the listener stopped"), std::string::npos) << agent.process().err();
}

using server::StreamScanReq;
using server::StreamScanRpy;

StreamScanReq command(server::StreamScanReqCmd c, const std::string& cidr, int parallel = 16384) {
  StreamScanReq r;
  r.set_cmd(c);
  r.mutable_args()->set_net_cidr(cidr);
  r.mutable_args()->set_parallel_ips(parallel);
  return r;
}

std::string ended(const std::string& cidr, const std::string& err) {
  return "{\"cidr\":\"" + cidr + "\",\"error\":" + err + "}";
}

// The moment the agent's last started probe ended: the first scrape that shows none in flight.
class ProbesDrained {
 public:
  explicit ProbesDrained(int metricsPort) {
    t_ = std::thread([this, metricsPort] {
      const auto giveUp = Clock::now() + testlib::bound(60000ms);
      while (Clock::now() < giveUp) {
        auto held = testlib::sample(testlib::scrape(metricsPort), "velkor_budget_in_use{budget=\"probes\"}");
        if (held && *held == 0) {
          at_ = Clock::now();
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~ProbesDrained() { wait(); }
  // When it happened; nullopt if it did not within the thread's wait.
  std::optional<Clock::time_point> wait() {
    if (t_.joinable()) t_.join();
    return at_;
  }

 private:
  std::optional<Clock::time_point> at_;
  std::thread t_;
};

TEST(Abuse, OneStreamOfManyLargeRangesAbortsAndClosesPromptly) {
  // Nothing listens on these addresses: every attempt is refused at once.
  const int metricsPort = testlib::freePort();
  testlib::Agent agent(testlib::metricsArgs(metricsPort), testlib::velkorPath(), {}, limitTo(2048));
  const pid_t pid = agent.process().pid();
  const int64_t baseTasks = agent.status().running_routines();
  auto stub = agent.stub();

  // Twenty /16 ranges at the largest parallelism, then every one of them aborted.
  {
    grpc::ClientContext ctx;
    auto stream = stub->ScanNetworkStream(&ctx);
    Watch watch(agent, pid);
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(stream->Write(command(server::START_SCAN, "127." + std::to_string(20 + i) + ".0.0/16")));
    std::this_thread::sleep_for(3s);
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(stream->Write(command(server::ABORT_SCAN, "127." + std::to_string(20 + i) + ".0.0/16")));
    // The probes started before the abort run to their end (each about 2 s: four refusals, a pause
    // after each record), as many at once as the budgets let; how long that takes is the machine's
    // and the build's. What the agent owes is the end notice once a range's last probe is over.
    ProbesDrained drained(metricsPort);
    std::map<std::string, Clock::time_point> ends;
    StreamScanRpy r;
    while (ends.size() < 20 && stream->Read(&r)) {
      ASSERT_EQ(r.sts(), server::SCAN_ENDED) << r.result().json();
      ends.emplace(r.result().json(), Clock::now());
    }
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(ends.count(ended("127." + std::to_string(20 + i) + ".0.0/16", "{}")), 1u) << i;
    const auto none = drained.wait();
    ASSERT_TRUE(none) << "probes still in flight a minute after the abort";
    for (const auto& [json, at] : ends) EXPECT_LT(at - *none, testlib::bound(1000ms)) << json;
    watch.stop();
    EXPECT_LE(watch.peakTasks(), kMostTasks);
    EXPECT_EQ(watch.unanswered(), 0);
    EXPECT_LT(watch.peakFds(), 2048 - 256);
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }

  // The same again, and the caller closes the stream mid-scan: everything goes back at once. The
  // connections of the first part stay open: the descriptors are counted from here.
  ASSERT_TRUE(within(testlib::bound(2000ms), [&] { return agent.status().running_routines() <= baseTasks + 1; }));
  const int baseFds = openDescriptors(pid);
  {
    grpc::ClientContext ctx;
    auto stream = stub->ScanNetworkStream(&ctx);
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(stream->Write(command(server::START_SCAN, "127." + std::to_string(40 + i) + ".0.0/16")));
    std::this_thread::sleep_for(3s);
    EXPECT_GT(agent.status().running_routines(), baseTasks + 1000);
    ctx.TryCancel();
    stream->Finish();
    const auto closed = Clock::now();
    // The status call counts as one task of its own.
    EXPECT_TRUE(within(testlib::bound(2000ms), [&] { return agent.status().running_routines() <= baseTasks + 1; }))
        << agent.status().running_routines() << " tasks, " << baseTasks << " before";
    EXPECT_TRUE(within(
        std::chrono::duration_cast<std::chrono::milliseconds>(testlib::bound(2000ms) - (Clock::now() - closed)),
        [&] { return openDescriptors(pid) <= baseFds + 2; }))
        << openDescriptors(pid) << " descriptors, " << baseFds << " before";
  }
}

TEST(Abuse, OneShotCallersThatLeaveCostOnlyWhatIsInFlight) {
  testlib::Agent agent({}, testlib::velkorPath(), {}, limitTo(2048));
  const pid_t pid = agent.process().pid();
  Watch watch(agent, pid);
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      server::ScanNetworkArgs req;
      req.set_net_cidr("127." + std::to_string(60 + i) + ".0.0/16");
      req.set_parallel_ips(16384);
      server::JsonResult rsp;
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 1s);
      return agent.stub()->ScanNetwork(&ctx, req, &rsp);
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The scans run on to their end; together they hold no more than the budget lets them.
  std::this_thread::sleep_for(3s);
  watch.stop();
  EXPECT_EQ(watch.unanswered(), 0);
  EXPECT_LE(watch.peakTasks(), kMostTasks);
  EXPECT_GT(agent.status().running_routines(), 1000);
  EXPECT_LT(watch.peakFds(), 2048 - 256);
}

// Every address of the namespace answers on port 22: one listener on the wildcard address, whose
// connections are taken and closed at once so that its backlog never fills.
class EveryAddressAnswers {
 public:
  EveryAddressAnswers() : fd_(testlib::listenOn("0.0.0.0", 22)) {
    t_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
  }
  ~EveryAddressAnswers() {
    done_ = true;
    t_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> done_{false};
  std::thread t_;
};

TEST(Abuse, LookupsOfManyAnsweringHostsStayWithinTheirBudget) {
  // A name server that takes every question and never answers: each lookup holds its socket until
  // its deadline.
  scantest::ResolverEnv resolver("", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
  const int silentDns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silentDns, 0);
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(53);
  dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silentDns, reinterpret_cast<sockaddr*>(&dns), sizeof dns), 0);
  EveryAddressAnswers hosts;

  // More hosts than the agent has descriptors, all answering within the same second.
  constexpr int kLimit = 512;
  const std::string cidr = "127.5.0.0/23";
  testlib::Agent agent({}, testlib::velkorPath(), {}, limitTo(kLimit));
  const pid_t pid = agent.process().pid();
  Watch watch(agent, pid);
  grpc::ClientContext ctx;
  auto stream = agent.stub()->ScanNetworkStream(&ctx);
  StreamScanReq req = command(server::START_SCAN, cidr);
  // The time-out is also each lookup's deadline. At 200 ms a loaded machine took an open port's
  // answer in past it once (the host went missing); 500 ms keeps the case within seconds.
  req.mutable_args()->set_port_timeout(std::chrono::nanoseconds(500ms).count());
  ASSERT_TRUE(stream->Write(req));
  std::set<std::string> found;
  StreamScanRpy r;
  std::string end;
  while (end.empty() && stream->Read(&r)) {
    if (r.sts() == server::SCAN_ENDED) {
      end = r.result().json();
    } else {
      found.insert(r.result().json());
    }
  }
  watch.stop();
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  ::close(silentDns);

  // Every host, none lost to a shortage: nameless (its lookup timed out) and Linux.
  EXPECT_EQ(end, ended(cidr, "null"));
  ASSERT_EQ(found.size(), 510u);
  for (int i = 1; i <= 510; ++i) {
    const std::string ip = "127.5." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    EXPECT_EQ(found.count(R"({"ip":")" + ip +
                          R"(","names":[],"guessedOs":{"windows":0,"ibmi":0,"ibmiSecured":0,"linux":100}})"),
              1u)
        << ip;
  }
  // The lookups' descriptors, with the probes', stayed within their budgets, short of the limit.
  EXPECT_GT(watch.asked(), 3);
  EXPECT_EQ(watch.unanswered(), 0);
  EXPECT_LT(watch.peakFds(), kLimit - 64) << watch.peakFds();
  EXPECT_EQ(agent.process().err().find("Failed accept4"), std::string::npos) << agent.process().err();
  EXPECT_EQ(agent.process().err().find("the listener stopped"), std::string::npos) << agent.process().err();
}

// Many streams opened without waiting for each, through the asynchronous API.
class ManyStreams {
 public:
  // n streams over `connections` connections, each starting one /28 range.
  ManyStreams(const testlib::Agent& a, int n, int connections) {
    for (int c = 0; c < connections; ++c) stubs_.push_back(server::Velkor::NewStub(freshChannel(a)));
    for (int i = 0; i < n; ++i) {
      auto s = std::make_unique<One>();
      s->first = command(server::START_SCAN,
                         "127.80." + std::to_string(i / 16) + "." + std::to_string(i % 16 * 16) + "/28", 16);
      s->rw = stubs_[i % connections]->AsyncScanNetworkStream(&s->ctx, &cq_, s.get());
      streams_.push_back(std::move(s));
    }
    // Each stream writes its command once it has started.
    pump_ = std::thread([this] {
      void* tag;
      bool ok;
      while (cq_.Next(&tag, &ok)) {
        auto* s = static_cast<One*>(tag);
        if (ok && !s->written) {
          s->written = true;
          s->rw->Write(s->first, s);
        }
      }
    });
  }
  ~ManyStreams() {
    for (auto& s : streams_) s->ctx.TryCancel();
    cq_.Shutdown();
    pump_.join();
  }

 private:
  struct One {
    grpc::ClientContext ctx;
    StreamScanReq first;
    bool written = false;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<StreamScanReq, StreamScanRpy>> rw;
  };
  std::vector<std::unique_ptr<server::Velkor::Stub>> stubs_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<One>> streams_;
  std::thread pump_;
};

TEST(Abuse, TwoThousandOpenStreamsThenAStatusCallOnANewConnection) {
  testlib::Agent agent({}, testlib::velkorPath(), {}, limitTo(4096));
  ManyStreams streams(agent, 2000, 2);
  EXPECT_TRUE(within(testlib::bound(5000ms), [&] { return agent.status().network_scans_req() == 2000; }))
      << agent.status().network_scans_req();
  const auto t0 = Clock::now();
  EXPECT_TRUE(statusOnNewConnection(agent, testlib::bound(1000ms)));
  EXPECT_LT(Clock::now() - t0, testlib::bound(1000ms));
}

TEST(Abuse, OneConnectionHoldsAtMostAThousandStreams) {
  testlib::Agent agent({}, testlib::velkorPath(), {}, limitTo(4096));
  ManyStreams streams(agent, 1200, 1);
  EXPECT_TRUE(within(testlib::bound(5000ms), [&] { return agent.status().network_scans_req() == 1000; }))
      << agent.status().network_scans_req();
  // The rest wait in the caller's queue, not in the agent.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(agent.status().network_scans_req(), 1000);
}

// `mib` MiB of zeros, deflated: in the zlib wrapping (`gzip` false) or the gzip one. Each MiB is
// deflated once and its blocks repeated, so that making a bomb costs far less than inflating it.
std::string zeroBomb(int mib, bool gzip) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '\0'), block(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  // A full flush ends the blocks on a byte and lets them refer to nothing before them.
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  block.resize(block.size() - z.avail_out);
  deflateEnd(&z);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong adler = adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  const uLong crcOfOne = crc, adlerOfOne = adler;
  std::string out = gzip ? std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) : std::string("\x78\xda", 2);
  for (int i = 0; i < mib; ++i) {
    out += block;
    if (i > 0) {
      crc = crc32_combine(crc, crcOfOne, 1 << 20);
      adler = adler32_combine(adler, adlerOfOne, 1 << 20);
    }
  }
  out += std::string("\x03\0", 2);  // the last block: fixed codes, at once the end
  auto put = [&](uint32_t v, bool little) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>(v >> (little ? 8 * k : 8 * (3 - k)));
  };
  if (gzip) {
    put(static_cast<uint32_t>(crc), true);
    put(static_cast<uint32_t>(static_cast<uint64_t>(mib) << 20), true);
  } else {
    put(static_cast<uint32_t>(adler), false);
  }
  return out;
}

TEST(Abuse, ACompressedRequestIsRefusedWithoutBeingInflated) {
  // About 4 MiB on the wire, 4 GiB inflated: within the size a request may have until inflated.
  const std::string bomb = zeroBomb(4000, true);
  ASSERT_LT(bomb.size(), size_t{4} << 20);
  ASSERT_GT(bomb.size(), size_t{3} << 20);
  // Checked once: it is what it claims to be.
  {
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    std::string out(1 << 20, 'x');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bomb.data()));
    z.avail_in = 4096;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_NO_FLUSH), Z_OK);
    EXPECT_EQ(z.avail_out, 0u);
    EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
    inflateEnd(&z);
  }
  testlib::Agent agent({}, testlib::velkorPath(), {}, limitTo(512));
  const pid_t pid = agent.process().pid();
  const int64_t before = peakResident(pid);
  const struct {
    const char* encoding;
    std::string message;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {"gzip", bomb, grpc::StatusCode::UNIMPLEMENTED, "Compression algorithm 'gzip' is disabled."},
      {"deflate", zeroBomb(4000, false), grpc::StatusCode::UNIMPLEMENTED,
       "Compression algorithm 'deflate' is disabled."},
      // One gRPC does not know it takes for identity: the bytes as sent do not parse.
      {"br", bomb, grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: "},
  };
  const std::string path = "/server.Velkor/ScanNetwork";
  for (const auto& c : cases) {
    const std::string body = testlib::h2::grpcPrefix(static_cast<uint32_t>(c.message.size()), true) + c.message;
    auto a = testlib::h2::call(agent.address(), path, {{"grpc-encoding", c.encoding}}, body);
    EXPECT_EQ(a.failure, "") << c.encoding;
    EXPECT_EQ(a.grpcStatus, static_cast<int>(c.code)) << c.encoding << ": " << a.grpcMessage;
    EXPECT_EQ(a.grpcMessage.substr(0, c.text.size()), c.text) << c.encoding;
    EXPECT_TRUE(statusOnNewConnection(agent, testlib::bound(1000ms))) << c.encoding;
  }
  // What reached the agent was held at most a few times over, never inflated.
  EXPECT_LT(peakResident(pid) - before, (int64_t{64} << 20) + kAllocatorKeeps)
      << "peak resident " << peakResident(pid) << " bytes";
}

namespace h2 = testlib::h2;
using H2 = testlib::h2::Connection;

// A caller that never acknowledges SETTINGS is never served: before gRPC has the connection, the
// agent sends SETTINGS of its own and waits for the acknowledgement, within the handshake's time.
// What it sends meanwhile past the stream cap or past a megabyte closes the connection at once.
TEST(Abuse, AClientThatNeverAcknowledgesSettingsIsNeverServed) {
  testlib::Agent agent({}, testlib::velkorPath(), {}, limitTo(512));
  const pid_t pid = agent.process().pid();
  const int64_t before = peakResident(pid);
  const auto streams = [&](H2& c) {
    const std::string block = H2::requestBlock(agent.address(), "/server.Velkor/ScanNetworkStream");
    std::string all;
    for (uint32_t i = 0; i < 1200; ++i) all += H2::frame(H2::kHeaders, H2::kEndHeaders, 1 + 2 * i, block);
    c.sendRaw(all);
  };
  // One header whose value, announced as 1 GiB, runs on through CONTINUATION frames: 128 MiB of
  // them, unless the agent closes the connection first.
  const auto hugeHeader = [&](H2& c) {
    std::string first = H2::requestBlock(agent.address(), "/server.Velkor/GetServerStatus");
    first += std::string("\0\x05x-big\x7f", 8);
    for (size_t v = (size_t{1} << 30) - 127;; v >>= 7) {
      if (v < 128) {
        first += static_cast<char>(v);
        break;
      }
      first += static_cast<char>(0x80 | (v & 0x7f));
    }
    bool sent = c.send(H2::kHeaders, 0, 1, first);
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += H2::frame(H2::kContinuation, 0, 1, std::string(16384, 'a'));
    for (int i = 0; sent && i < 128; ++i) sent = c.sendRaw(batch);
  };
  const struct {
    const char* what;
    std::function<void(H2&)> send;
  } cases[] = {{"1,200 streams", streams}, {"128 MiB of one header block", hugeHeader}};
  for (const auto& c : cases) {
    H2 conn(agent.address(), 0);
    const auto opened = Clock::now();
    auto f = conn.read(testlib::bound(1000ms));
    ASSERT_TRUE(f.has_value()) << c.what;
    EXPECT_EQ(f->type, H2::kSettings) << c.what;
    // Sent from a thread of its own: once the socket's buffers are full, nothing more is read.
    std::thread sender([&] { c.send(conn); });
    EXPECT_TRUE(statusOnNewConnection(agent, testlib::bound(1000ms))) << c.what;
    EXPECT_EQ(agent.status().network_scans_req(), 0) << c.what;
    const auto closed = closedBy(conn.fd(), opened + 10s + testlib::bound(1000ms));
    EXPECT_TRUE(closed.has_value()) << c.what << ": not closed by the handshake's deadline";
    ::shutdown(conn.fd(), SHUT_RDWR);
    sender.join();
    EXPECT_EQ(agent.status().network_scans_req(), 0) << c.what;
  }
  EXPECT_LT(peakResident(pid) - before, (int64_t{64} << 20) + kAllocatorKeeps)
      << "peak resident " << peakResident(pid);
}

// One that acknowledges only the agent's own SETTINGS, the first frame, should be held to gRPC's
// limits all the same. Disabled: not so yet. gRPC 1.51 reads what is in the socket before it sends
// its SETTINGS, so it takes that acknowledgement for one of nothing it sent.
TEST(Abuse, DISABLED_AClientThatAcknowledgesOnlyTheFirstSettingsGetsNoMoreThanAThousandStreams) {
  testlib::Agent agent({}, testlib::velkorPath(), {}, limitTo(512));
  H2 c(agent.address(), 1);
  for (int seen = 0; seen < 2;) {
    auto f = c.read(testlib::bound(1000ms));
    ASSERT_TRUE(f.has_value());
    if (f->type == H2::kSettings && !(f->flags & H2::kAck)) ++seen;
  }
  const std::string block = H2::requestBlock(agent.address(), "/server.Velkor/ScanNetworkStream");
  std::string batch;
  for (uint32_t i = 0; i < 1200; ++i) batch += H2::frame(H2::kHeaders, H2::kEndHeaders, 1 + 2 * i, block);
  c.sendRaw(batch);
  int refused = 0;
  bool gone = false;
  for (const auto until = Clock::now() + 1000ms; Clock::now() < until && !c.closed();) {
    auto f = c.read(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!f) break;
    if (f->type == H2::kRstStream) ++refused;
    if (f->type == H2::kGoaway) gone = true;
  }
  EXPECT_LE(agent.status().network_scans_req(), 1000);
  EXPECT_TRUE(refused >= 200 || gone || c.closed()) << refused << " streams refused";
  EXPECT_TRUE(statusOnNewConnection(agent, testlib::bound(1000ms)));
}

// Callers of host questions who leave before their probe run started take their place with them;
// the agent's own host has runs of its own.
TEST(Abuse, HostQuestionsWhoseCallersLeftAreWithdrawn) {
  // Each run notes that it started, then answers after 2 s. 256 descriptors allow 4 runs at once.
  const std::string script = "echo run >> \"$(dirname \"$0\")/started\"; sleep 2; echo '{\"a\":1}'\n";
  testlib::StubbedAgent stub(script, limitTo(256));
  std::filesystem::copy_file(stub.dir() + "/wmifacts", stub.dir() + "/hostfacts");
  const auto& agent = stub.agent();
  const auto started = [&] {
    std::ifstream f(stub.dir() + "/started");
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  };
  server::WinHostMetricsArgs req;
  req.set_address("h");
  req.set_user("u");
  req.set_password("p");
  req.set_metric_type(server::WIN_CPU_METRICS);
  auto ask = [&](std::chrono::milliseconds wait) {
    return std::async(std::launch::async, [&, wait] {
      server::JsonResult rsp;
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + wait);
      return agent.stub()->GetWinHostMetrics(&ctx, req, &rsp).error_code();
    });
  };
  // Forty callers, each gone after half a second: the four runs started go on, the rest never start.
  std::vector<std::future<grpc::StatusCode>> leaving;
  for (int i = 0; i < 40; ++i) leaving.push_back(ask(500ms));
  for (auto& c : leaving) EXPECT_EQ(c.get(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Past the end of the four runs, when the next four would have started.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(started(), 4);
  // Callers who stay are served at once, and the agent's own host is asked beside them.
  std::vector<std::future<grpc::StatusCode>> staying;
  for (int i = 0; i < 8; ++i) staying.push_back(ask(testlib::bound(10000ms)));
  std::this_thread::sleep_for(100ms);
  const auto t0 = Clock::now();
  std::string json;
  EXPECT_TRUE(agent.agentMetrics(server::LNX_MEM_METRICS, 0, &json).ok());
  // One run of 2 s, not the three rounds the eight waiting questions need.
  EXPECT_LT(Clock::now() - t0, 2000ms + testlib::bound(1000ms));
  for (auto& c : staying) EXPECT_EQ(c.get(), grpc::StatusCode::OK);
  EXPECT_EQ(started(), 4 + 8 + 1);
  EXPECT_TRUE(statusOnNewConnection(agent, testlib::bound(1000ms)));
}

// Callers that send their request a byte at a time hold a worker of the metrics endpoint each, until
// the request's time-out: the scrapers are answered beside them, and they are dropped at the time-out.
TEST(Abuse, SlowRequestsLeaveTheMetricsEndpointAnswering) {
  constexpr auto kRequestTimeout = 3000ms;
  const int metricsPort = testlib::freePort();
  testlib::Agent agent(testlib::metricsArgs(metricsPort), testlib::velkorPath(), {}, limitTo(512));
  // Twice as many as civetweb's two workers of old, with room for the scrapes.
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    const int fd = testlib::connectLoopback(metricsPort);
    ASSERT_GE(fd, 0);
    const std::string start = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    slow.push_back(fd);
  }
  const auto opened = Clock::now();
  std::atomic<bool> done{false};
  // One more header byte every half second: each arrives well within any per-read time-out.
  std::thread drip([&] {
    while (!done) {
      for (int fd : slow) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(500ms);
    }
  });
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    auto r = testlib::httpGet(metricsPort, "/metrics", {}, testlib::bound(2000ms));
    EXPECT_EQ(r.status, 200) << "scrape " << i;
    EXPECT_LT(Clock::now() - t0, testlib::bound(2000ms)) << "scrape " << i;
    std::this_thread::sleep_for(300ms);
  }
  // Each slow caller is dropped once its time is up, however it drips.
  for (int fd : slow) {
    const auto closed = closedBy(fd, opened + kRequestTimeout + testlib::bound(2000ms));
    EXPECT_TRUE(closed.has_value()) << "a slow request was not dropped";
    if (closed) {
      EXPECT_GE(*closed - opened, kRequestTimeout - 100ms);
    }
  }
  done = true;
  drip.join();
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(statusOnNewConnection(agent, testlib::bound(1000ms)));
}

// A status call over a new TLS connection trusting `caPem`.
bool tlsStatus(const testlib::Agent& a, const std::string& caPem) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = caPem;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = server::Velkor::NewStub(grpc::CreateCustomChannel(a.address(), grpc::SslCredentials(o), args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + testlib::bound(2000ms));
  server::ServerStatus st;
  return stub->GetServerStatus(&ctx, {}, &st).ok() && st.healthy();
}

// A certificate reload that finds unusable files keeps serving what it had, says so in one line
// until they are mended, and goes on renewing after.
TEST(Abuse, ABadCertificateReloadKeepsTheCredentialsServed) {
  namespace fs = std::filesystem;
  testlib::Pki pki;
  pki.ca("ca1");
  pki.server("srv1", "ca1");
  pki.ca("ca2");
  pki.server("srv2", "ca2");
  pki.server("other", "ca2");
  const std::string cert = pki.path("cert.pem"), key = pki.path("key.pem");
  auto put = [](const std::string& from, const std::string& to) {
    fs::remove_all(to);
    fs::copy_file(from, to + ".new", fs::copy_options::overwrite_existing);
    fs::rename(to + ".new", to);
  };
  put(pki.path("srv1.pem"), cert);
  put(pki.path("srv1.key"), key);
  testlib::Agent agent({"-tls-cert", cert, "-tls-key", key}, testlib::velkorPath(), {}, limitTo(512));
  const pid_t pid = agent.process().pid();
  ASSERT_TRUE(tlsStatus(agent, pki.pem("ca1")));
  const int64_t before = peakResident(pid);
  const struct {
    const char* what;
    std::function<void()> spoil;
    std::string line;
  } cases[] = {
      {"an empty certificate", [&] { std::ofstream(cert, std::ios::trunc).flush(); },
       "read " + cert + ": the file is empty"},
      {"an empty key", [&] { std::ofstream(key, std::ios::trunc).flush(); }, "read " + key + ": the file is empty"},
      {"a directory", [&] { fs::remove(cert), fs::create_directory(cert); }, "read " + cert + ": Is a directory"},
      {"/dev/zero", [&] { fs::remove(cert), fs::create_symlink("/dev/zero", cert); },
       "read " + cert + ": not a regular file"},
      {"a FIFO", [&] { fs::remove(cert), ::mkfifo(cert.c_str(), 0600); }, "read " + cert + ": not a regular file"},
      {"2 MiB",
       [&] {
         std::ofstream(pki.path("big")) << std::string(2 << 20, 'a');
         put(pki.path("big"), cert);
       },
       "read " + cert + ": larger than 1048576 bytes"},
      {"the key of another certificate", [&] { put(pki.path("other.key"), key); },
       "the key does not belong to the certificate in " + cert},
  };
  auto errors = [&] { return countOf(agent.process().err(), "ERROR: "); };
  // Mended each time with the other pair: renewal goes on after every kind of spoiled file.
  int served = 1;
  for (const auto& c : cases) {
    const int errorsBefore = errors();
    c.spoil();
    // Seen at the next reload: one line, and only one however long it lasts.
    EXPECT_TRUE(within(testlib::bound(4000ms), [&] { return errors() > errorsBefore; })) << c.what;
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(errors(), errorsBefore + 1) << c.what << ": " << agent.process().err();
    EXPECT_NE(agent.process().err().find(c.line), std::string::npos) << c.what << ": " << agent.process().err();
    EXPECT_TRUE(tlsStatus(agent, pki.pem(served == 1 ? "ca1" : "ca2"))) << c.what << ": the old certificate";
    served = served == 1 ? 2 : 1;
    const std::string next = served == 1 ? "srv1" : "srv2";
    put(pki.path(next + ".key"), key);
    put(pki.path(next + ".pem"), cert);
    EXPECT_TRUE(
        within(testlib::bound(6000ms), [&] { return tlsStatus(agent, pki.pem(served == 1 ? "ca1" : "ca2")); }))
        << c.what << ": the mended files are not served";
  }
  EXPECT_EQ(countOf(agent.process().out(), "tls: the certificate files are usable again; serving them"),
            static_cast<int>(std::size(cases)));
  EXPECT_LT(peakResident(pid) - before, (int64_t{64} << 20) + kAllocatorKeeps);
}

// The stop does not wait for the probe runs in progress, and ends them: none outlives the agent.
TEST(Abuse, ProbeRunsInProgressEndWithTheAgent) {
  // Each run notes its process id, then outlasts any stop; a child of its own as well.
  const std::string script =
      "sleep 60 & echo $! >> \"$(dirname \"$0\")/pids\"; echo $$ >> \"$(dirname \"$0\")/pids\"; wait\n";
  testlib::StubbedAgent stub(script, limitTo(256));
  auto& agent = stub.agent();
  const auto pids = [&] {
    std::ifstream f(stub.dir() + "/pids");
    std::vector<pid_t> out;
    for (pid_t p; f >> p;) out.push_back(p);
    return out;
  };
  server::WinHostMetricsArgs req;
  req.set_metric_type(server::WIN_CPU_METRICS);
  std::vector<std::future<void>> asking;
  for (int i = 0; i < 3; ++i) {
    asking.push_back(std::async(std::launch::async, [&] {
      server::JsonResult rsp;
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 30s);
      agent.stub()->GetWinHostMetrics(&ctx, req, &rsp);
    }));
  }
  ASSERT_TRUE(within(testlib::bound(3000ms), [&] { return pids().size() == 6; })) << pids().size();
  EXPECT_EQ(agent.interrupt(testlib::bound(1000ms)), 0);
  for (auto& a : asking) a.get();
  const auto alive = [&] {
    int n = 0;
    // A zombie is not running: it waits for whoever adopted it to reap it.
    for (pid_t p : pids()) {
      std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      if (std::getline(stat, line) && line.find(") Z ") == std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(within(testlib::bound(1000ms), [&] { return alive() == 0; })) << alive() << " still running";
}

// A scan asked while every descriptor is taken, before any scan ran, waits for descriptors and is
// answered: it once failed INTERNAL, and went on failing after the descriptors came back.
TEST(Abuse, AScanAtTheDescriptorLimitBeforeTheFirstIsAnswered) {
  testlib::Agent agent({}, testlib::velkorPath(), {}, limitTo(256));
  const pid_t pid = agent.process().pid();
  auto channel = freshChannel(agent);
  auto stub = server::Velkor::NewStub(channel);
  {
    grpc::ClientContext ctx;
    server::ServerStatus st;
    ASSERT_TRUE(stub->GetServerStatus(&ctx, {}, &st).ok());
  }
  // Silent connections, each a descriptor of the agent's until the handshake's deadline.
  std::vector<int> held;
  for (int i = 0; i < 400; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(agent.address().substr(agent.address().rfind(':') + 1))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd >= 0) ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  ASSERT_TRUE(within(testlib::bound(2000ms), [&] { return openDescriptors(pid) >= 250; })) << openDescriptors(pid);
  const auto scan = [&] {
    server::ScanNetworkArgs req;
    req.set_net_cidr("127.0.9.0/30");
    req.set_parallel_ips(4);
    req.set_port_timeout(std::chrono::nanoseconds(100ms).count());
    server::JsonResult rsp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + testlib::bound(5000ms));
    return stub->ScanNetwork(&ctx, req, &rsp);
  };
  // The scan waits for descriptors, as every probe does, rather than fail: they come back once the
  // silent connections close.
  auto during = std::async(std::launch::async, scan);
  EXPECT_EQ(during.wait_for(1s), std::future_status::timeout);
  for (int fd : held) ::close(fd);
  const auto answered = during.get();
  EXPECT_TRUE(answered.ok()) << answered.error_code() << ": " << answered.error_message();
  const auto after = scan();
  EXPECT_TRUE(after.ok()) << after.error_code() << ": " << after.error_message();
  EXPECT_TRUE(statusOnNewConnection(agent, testlib::bound(2000ms)));
}

}  // namespace
