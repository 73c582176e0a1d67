// Probes against fake hosts in the test's own network namespace (see netns.sh).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_hosts.h"
#include "run_loop.h"
#include "run_scan.h"
#include "timing.h"
#include "velkor/scan/ports.h"
#include "velkor/scan/scan.h"
#include "velkor/scan/streamscan.h"
#include "velkor/utils/budget.h"
#include "velkor/utils/tasks.h"

namespace {

using namespace velkor::scan;
using namespace std::chrono_literals;
using scantest::runScan;
using testlib::FakeHost;
using testlib::run;
using testlib::secondsSince;

struct ProbeCase {
  std::string name;
  std::vector<uint16_t> open;
  GuessedOs os;
  int64_t score;
  double minSeconds, maxSeconds;  // four records take 2 s, five 2.5 s
  friend void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }
};

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, GuessesFromTheFirstOpenPort) {
  const auto& c = GetParam();
  FakeHost host("127.0.10.1", c.open);
  const auto start = std::chrono::steady_clock::now();
  auto [os, score] = runScan(SmartScanAddr, "127.0.10.1", 1s);
  const double took = secondsSince(start);
  EXPECT_EQ(os, c.os);
  EXPECT_EQ(score, c.score);
  EXPECT_GE(took, c.minSeconds);
  EXPECT_LT(took, c.minSeconds + testlib::bound(c.maxSeconds - c.minSeconds));
  EXPECT_EQ(velkor::tasks::live(), 0);
}

TEST_P(Probe, TableHasTheFourSystemsOnly) {
  const auto& c = GetParam();
  FakeHost host("127.0.10.2", c.open);
  auto table = runScan(SmartPortScanAddr, "127.0.10.2", 1s);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.count(OsUnknown), 0u);
  for (GuessedOs os : {OsWin, OsIBMi, OsIBMiS, OsLinux}) {
    EXPECT_EQ(table.at(os), os == c.os ? c.score : 0) << os;
  }
  EXPECT_EQ(NonEmpty(table), c.os != OsUnknown);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, Probe,
    testing::Values(ProbeCase{"Silent", {}, OsUnknown, 100, 2.0, 2.4},
                    ProbeCase{"RemoteDesktop", {3389}, OsWin, 50, 2.5, 2.9},
                    ProbeCase{"RemoteDesktopAndEndpointMapper", {3389, 135}, OsWin, 100, 2.5, 2.9},
                    ProbeCase{"EndpointMapperAlone", {135}, OsUnknown, 100, 2.0, 2.4},
                    ProbeCase{"SecureShell", {22}, OsLinux, 100, 2.0, 2.4},
                    ProbeCase{"SecureShellAndEndpointMapper", {22, 135}, OsLinux, 100, 2.0, 2.4},
                    ProbeCase{"HostServer", {8470}, OsIBMi, 100, 2.0, 2.4},
                    ProbeCase{"HostServerTls", {9470}, OsIBMiS, 100, 2.0, 2.4}),
    [](const auto& info) { return info.param.name; });

TEST(IsPortOpen, RefusedAtOnceDroppedAtTheTimeout) {
  ASSERT_TRUE(testlib::dropTcp("127.0.0.9", 22));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(isPortOpen("127.0.0.9", 23, 1s)));
  EXPECT_LT(secondsSince(start), testlib::bound(0.5));

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(isPortOpen("127.0.0.9", 22, 1s)));
  const double took = secondsSince(start);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 1.0 + testlib::bound(0.5));
}

TEST(IsPortOpen, OpenWithinTheTimeOutOnly) {
  FakeHost host("127.0.0.8", {8470});
  EXPECT_TRUE(run(isPortOpen("127.0.0.8", 8470, 1s)));
  // Two microseconds are not enough for any connection.
  EXPECT_FALSE(run(isPortOpen("127.0.0.8", 8470, 2000ns)));
  EXPECT_FALSE(run(isPortOpen("not an address", 8470, 1s)));
  EXPECT_FALSE(run(isPortOpen("127.0.0.8:8470", 8470, 1s)));
}

// The handshake does not end inside connect: the listener's queue is full, so its first SYN is
// dropped and only the one sent again a second later, once the queue has room, is answered.
TEST(IsPortOpen, AHandshakeAnsweredLaterIsOpen) {
  const int listener = testlib::listenOn("127.0.0.6", 3389);
  ASSERT_EQ(::listen(listener, 0), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3389);
  ::inet_pton(AF_INET, "127.0.0.6", &a.sin_addr);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::thread room([listener] {
    std::this_thread::sleep_for(200ms);
    ::close(::accept(listener, nullptr, nullptr));
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(isPortOpen("127.0.0.6", 3389, 5s)));
  const double took = secondsSince(start);
  room.join();
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 1.0 + testlib::bound(1.0));
  ::close(filler);
  ::close(listener);
}

TEST(IsPortOpen, IPv6Loopback) {
  FakeHost host("::1", {22});
  EXPECT_TRUE(run(isPortOpen("::1", 22, 1s)));
  EXPECT_FALSE(run(isPortOpen("::1", 23, 1s)));
}

TEST(SmartScanAddr, DroppedPortWaitsForTheTimeOut) {
  // 22 is dropped, the other ports refuse: the last record comes after the time-out.
  ASSERT_TRUE(testlib::dropTcp("127.0.0.9", 22));
  const auto start = std::chrono::steady_clock::now();
  auto [os, score] = runScan(SmartScanAddr, "127.0.0.9", 3s);
  EXPECT_EQ(os, OsUnknown);
  const double took = secondsSince(start);
  EXPECT_GE(took, 3.5);
  EXPECT_LT(took, 3.5 + testlib::bound(0.5));
}

// Runs a probe and requests its stop after `after`; returns the probe's guess and duration.
std::pair<GuessedOs, double> probeStoppedAfter(std::string addr, std::chrono::milliseconds after,
                                               std::chrono::nanoseconds timeout) {
  Stop stop;
  asio::io_context io;
  std::atomic<bool> sawTasks{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(after);
    sawTasks = velkor::tasks::live() > 0;
    stop.request();
  });
  const auto start = std::chrono::steady_clock::now();
  auto [os, score] = testlib::runOn(io, SmartScanAddr(Context{io.get_executor(), stop}, addr, timeout));
  const double took = secondsSince(start);
  stopper.join();
  EXPECT_TRUE(sawTasks);
  return {os, took};
}

TEST(SmartScanAddr, StopEndsAConnectAtOnce) {
  ASSERT_TRUE(testlib::dropTcp("127.0.0.9", 22));
  auto [os, took] = probeStoppedAfter("127.0.0.9", 200ms, 30s);
  EXPECT_EQ(os, OsUnknown);
  EXPECT_LT(took, testlib::bound(0.5));
  EXPECT_EQ(velkor::tasks::live(), 0);
}

TEST(SmartScanAddr, StopEndsAPauseAtOnce) {
  FakeHost host("127.0.0.7", {22});
  auto [os, took] = probeStoppedAfter("127.0.0.7", 700ms, 1s);
  EXPECT_EQ(os, OsUnknown);  // a stopped probe reports nothing
  EXPECT_LT(took, testlib::bound(1.0));
  EXPECT_EQ(velkor::tasks::live(), 0);
}

TEST(SmartScanAddr, AlreadyStoppedProbesNothing) {
  FakeHost host("127.0.0.7", {22});
  Stop stop;
  stop.request();
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto [os, score] = testlib::runOn(io, SmartScanAddr(Context{io.get_executor(), stop}, "127.0.0.7", 1s));
  EXPECT_EQ(os, OsUnknown);
  EXPECT_LT(secondsSince(start), testlib::bound(0.1));
}

TEST(SmartScanAddr, ManyProbesStoppedTogetherLeaveNoTask) {
  ASSERT_TRUE(testlib::dropTcp("127.0.40.1", 22));
  Stop stop;
  asio::io_context io;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request();
  });
  auto probes = [&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    const Context ctx{io.get_executor(), stop};
    auto n = std::make_shared<int>(200);
    auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    for (int i = 0; i < 200; ++i) {
      asio::co_spawn(ex, SmartScanAddr(ctx, i % 2 ? "127.0.40.1" : "127.0.40.2", 30s),
                     [n, done](std::exception_ptr, OsGuess) {
                       if (--*n == 0) done->cancel();
                     });
    }
    std::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return *n;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testlib::runOn(io, probes(), 1), 0);
  EXPECT_LT(secondsSince(start), testlib::bound(1.0));
  stopper.join();
  EXPECT_EQ(velkor::tasks::live(), 0);
}

// Probes waiting for their turn under a connect rate end at once when their call is over, and
// leave no task behind.
TEST(SmartScanNetwork, ProbesWaitingForTheirPaceStopAtOnce) {
  Stop stop;
  asio::io_context io;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request();
  });
  RangeJob job{
      .cidr = "127.0.41.0/24",
      .parallelIps = 254,
      .portTimeout = 1s,
      .resolveTimeout = 1s,
      .abort = {},
      .results = [](IpResult) -> asio::awaitable<bool> { co_return true; },
      .fields = ScanFields{.extraPorts = {445}, .exclude = {}, .maxConnectsPerSecond = 10, .progressIntervalMs = 0},
      .progress = nullptr};
  const auto start = std::chrono::steady_clock::now();
  auto ended = testlib::runOn(io, SmartScanNetwork(Context{io.get_executor(), stop}, std::move(job)));
  EXPECT_EQ(ended.Cidr, "127.0.41.0/24");
  EXPECT_LT(secondsSince(start), 0.3 + testlib::bound(0.5));
  stopper.join();
  EXPECT_EQ(velkor::tasks::live(), 0);
}

// ---- range scans ----

nlohmann::ordered_json scanJson(const std::string& cidr, int32_t parallel, int64_t timeoutNs) {
  auto doc = runScan(ScanNetworkJson, cidr, parallel, timeoutNs);
  EXPECT_TRUE(doc.ok());
  return nlohmann::ordered_json::parse(doc.value());
}

TEST(ScanNetworkJson, FindsWindowsAndLinuxHostsAndNotTheSilentOnes) {
  FakeHost win("127.0.20.1", {3389, 135});
  FakeHost lnx("127.0.20.2", {22});
  FakeHost half("127.0.20.3", {3389});
  const auto start = std::chrono::steady_clock::now();
  auto doc = scanJson("127.0.20.0/29", 0, 0);
  const double took = secondsSince(start);
  EXPECT_EQ(doc["cidr"], "127.0.20.0/29");
  EXPECT_TRUE(doc["error"].is_null());
  // One wave of six probes: 2.5 s for the hosts with 3389 open.
  EXPECT_GE(doc["scanDuration"].get<int64_t>(), 2500);
  EXPECT_LT(doc["scanDuration"].get<int64_t>(), 2500 + testlib::bound(1000));
  EXPECT_LT(took, testlib::bound(6.0));
  ASSERT_EQ(doc["ips"].size(), 3u);
  std::map<std::string, nlohmann::ordered_json> byIp;
  for (auto& ip : doc["ips"]) byIp[ip["ip"]] = ip;
  auto scores = [](int w, int i, int s, int l) {
    return nlohmann::ordered_json{{"windows", w}, {"ibmi", i}, {"ibmiSecured", s}, {"linux", l}};
  };
  EXPECT_EQ(byIp["127.0.20.1"]["guessedOs"], scores(100, 0, 0, 0));
  EXPECT_EQ(byIp["127.0.20.2"]["guessedOs"], scores(0, 0, 0, 100));
  EXPECT_EQ(byIp["127.0.20.3"]["guessedOs"], scores(50, 0, 0, 0));
  for (auto& [ip, entry] : byIp) {
    EXPECT_TRUE(entry["names"].is_array()) << ip;
    std::vector<std::string> keys;
    for (auto& [k, v] : entry.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ip", "names", "guessedOs"}));
  }
  EXPECT_EQ(velkor::tasks::live(), 0);
}

TEST(ScanNetworkJson, RejectedAndEmptyRanges) {
  auto bad = runScan(ScanNetworkJson, "10.0.0.0/33", 0, 0);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad.value(),
            R"({"cidr":"10.0.0.0/33","scanDuration":0,"error":"invalid CIDR address: 10.0.0.0/33","ips":null})");
  auto huge = nlohmann::json::parse(runScan(ScanNetworkJson, "10.0.0.0/7", 0, 0).value());
  EXPECT_EQ(huge["error"], "CIDR range too large: 10.0.0.0/7 (more than 16777216 addresses)");
  EXPECT_TRUE(huge["ips"].is_null());
  // Expansion only: a /31 has no host address to probe.
  auto none = scanJson("10.0.0.0/31", 0, 0);
  EXPECT_TRUE(none["error"].is_null());
  EXPECT_EQ(none["ips"], nlohmann::ordered_json::array());
  EXPECT_LT(none["scanDuration"].get<int64_t>(), testlib::bound(100.0));
}

TEST(ScanNetworkJson, SilentRangeGivesAnEmptyList) {
  auto doc = scanJson("127.0.21.0/30", 0, 0);
  EXPECT_EQ(doc["ips"], nlohmann::ordered_json::array());
}

TEST(ScanNetworkJson, TinyTimeOutFindsNothing) {
  FakeHost lnx("127.0.22.1", {22});
  auto doc = scanJson("127.0.22.0/30", 0, 2000);
  EXPECT_EQ(doc["ips"], nlohmann::ordered_json::array());
}

TEST(ScanNetworkJson, SingleIPv6Address) {
  FakeHost lnx("::1", {22});
  auto doc = scanJson("::1/128", 1, 0);
  ASSERT_EQ(doc["ips"].size(), 1u);
  EXPECT_EQ(doc["ips"][0]["ip"], "::1");
  EXPECT_EQ(doc["ips"][0]["guessedOs"]["linux"], 100);
}

TEST(PortScanRange, OneAtATimeWithOneSlot) {
  const auto start = std::chrono::steady_clock::now();
  auto res = runScan(PortScanRange, "127.0.23.0/30", 1, 1s);
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->empty());
  EXPECT_GE(secondsSince(start), 4.0);
  EXPECT_LT(secondsSince(start), 4.0 + testlib::bound(0.5));
}

TEST(PortScanRange, TasksOfARunningScanAreRegistered) {
  asio::io_context io;
  std::atomic<int64_t> during{0};
  std::thread sampler([&] {
    std::this_thread::sleep_for(1s);
    during = velkor::tasks::live();
  });
  auto res = testlib::runOn(io, PortScanRange(Context{io.get_executor()}, "127.0.24.0/24", 300, 1s));
  sampler.join();
  ASSERT_TRUE(res.ok());
  // 254 address tasks, each with its dispatcher, plus the range's own task.
  EXPECT_GE(during.load(), 2 * 254 + 1);
  EXPECT_EQ(velkor::tasks::live(), 0);
}

// Every attempt of a probe holds a probe socket of the agent's budget: the table's four and the
// extra ports, all at once while nothing answers.
TEST(ScanRange, ExtraPortsHoldTheirProbeSocketsToo) {
  for (uint16_t port : {3389, 22, 8470, 9470, 445, 9100}) ASSERT_TRUE(testlib::dropTcp("127.0.42.1", port));
  ScanOptions options;
  options.extraPorts = {445, 9100};
  std::atomic<int64_t> during{0};
  std::thread sampler([&] {
    std::this_thread::sleep_for(500ms);
    during = velkor::budgets::sockets().inUse();
  });
  auto res = runScan(ScanRange, "127.0.42.1/32", 1, 2s, options);
  sampler.join();
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->res.empty());
  EXPECT_EQ(during.load(), 6);
  EXPECT_EQ(velkor::budgets::sockets().inUse(), 0);
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(PortScanRange, ShortOfDescriptorsWaitsInsteadOfMissingHosts) {
  std::vector<FakeHost> hosts;
  for (int i = 1; i <= 20; ++i) hosts.emplace_back("127.0.30." + std::to_string(i), std::vector<uint16_t>{22});
  asio::io_context io;
  // The agent's budgets are sized from the limit at its start, before any shortage.
  velkor::budgets::figures();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Room for a handful of the 120 attempts of this scan at a time.
  low.rlim_cur = openDescriptors() + 6;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto res = testlib::runOn(io, PortScanRange(Context{io.get_executor()}, "127.0.30.0/27", 30, 1s), 1);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->size(), 20u);
  for (auto& [ip, table] : *res) EXPECT_EQ(table.at(OsLinux), 100) << ip;
}

}  // namespace
