// Reverse lookups through the production path: the test runs in its own network and mount
// namespaces (see netns.sh), mounts its own /etc/hosts and /etc/resolv.conf, and serves PTR
// records from a dnsmasq on 127.0.0.1:53.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "fake_hosts.h"
#include "resolver_env.h"
#include "run_loop.h"
#include "run_scan.h"
#include "timing.h"
#include "velkor/scan/scan.h"
#include "velkor/utils/tasks.h"

namespace {

using namespace velkor::scan;
using namespace std::chrono_literals;
using scantest::runScan;
using testlib::secondsSince;
using Names = std::vector<std::string>;

class Lookup : public testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<scantest::ResolverEnv>(
        "127.0.0.5 fake5.example.test alias5\n"
        "127.0.0.11 zeta.example.test alpha mid.example.test\n"
        "127.0.0.7 -bad-.example\n",
        "nameserver 127.0.0.1\n");
  }
  void TearDown() override { env_.reset(); }
  void resolvConf(const std::string& text) { env_->setResolvConf(text); }
  void startDns(const std::vector<std::string>& ptrRecords) {
    std::vector<std::string> opts;
    for (auto& r : ptrRecords) opts.push_back("--ptr-record=" + r);
    env_->startDns(opts);
  }

  std::unique_ptr<scantest::ResolverEnv> env_;
};

// Names come in the order the resolver gives them: the order of the hosts-file line, the order
// of the DNS answer. dnsmasq answers an address's records in the reverse of their order on its
// command line: b.lan then a.lan for 127.0.0.8, a, b, c for 127.0.1.1.
TEST_F(Lookup, NamesInTheResolversOrder) {
  startDns({"6.0.0.127.in-addr.arpa,host6.lan", "8.0.0.127.in-addr.arpa,a.lan", "8.0.0.127.in-addr.arpa,b.lan",
            "1.1.0.127.in-addr.arpa,c.lan", "1.1.0.127.in-addr.arpa,b.lan", "1.1.0.127.in-addr.arpa,a.lan",
            "9.0.0.127.in-addr.arpa,single"});
  const std::pair<const char*, Names> cases[] = {
      {"127.0.0.5", {"fake5.example.test.", "alias5"}},
      {"127.0.0.11", {"zeta.example.test.", "alpha", "mid.example.test."}},
      {"127.0.0.6", {"host6.lan."}},
      {"127.0.0.8", {"b.lan.", "a.lan."}},
      {"127.0.1.1", {"a.lan.", "b.lan.", "c.lan."}},
      {"127.0.0.9", {"single"}},
      {"127.0.0.10", {}},
  };
  for (const auto& [addr, names] : cases) EXPECT_EQ(runScan(LookupAddr, addr, 2s), names) << addr;
}

TEST_F(Lookup, IPv6Address) {
  startDns({"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa,v6host.lan"});
  EXPECT_EQ(runScan(LookupAddr, "fd00::1", 2s), (Names{"v6host.lan."}));
}

TEST_F(Lookup, MalformedNameGivesNoNames) { EXPECT_EQ(runScan(LookupAddr, "127.0.0.7", 2s), Names{}); }

TEST_F(Lookup, NoServerFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runScan(LookupAddr, "127.0.0.6", 2s), Names{});
  EXPECT_LT(secondsSince(start), testlib::bound(0.5));
}

// A server that takes the queries and never answers (a drop rule would fail the send at once).
class DeadDns : public Lookup {
 protected:
  void SetUp() override {
    Lookup::SetUp();
    silent_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.53", &a.sin_addr);
    ASSERT_EQ(bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    resolvConf("nameserver 127.0.0.53\n");
  }
  void TearDown() override {
    close(silent_);
    Lookup::TearDown();
  }
  int silent_ = -1;
};

TEST_F(DeadDns, LookupEndsAtItsDeadline) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runScan(LookupAddr, "127.0.0.6", 300ms), Names{});
  const double took = secondsSince(start);
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 0.3 + testlib::bound(0.3));
  EXPECT_EQ(velkor::tasks::live(), 0);
}

TEST_F(DeadDns, StoppedLookupEndsAtOnce) {
  Stop stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request();
  });
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testlib::runOn(io, LookupAddr(Context{io.get_executor(), stop}, "127.0.0.6", 30s)), Names{});
  EXPECT_LT(secondsSince(start), testlib::bound(0.5));
  stopper.join();
}

TEST_F(DeadDns, LookupsOfAScanRunTogether) {
  // 130 hosts at 2 s each: three rounds of at most 64 lookups, not 260 s one after another.
  ScanMap hosts;
  for (int i = 1; i <= 130; ++i) {
    hosts["127.0.50." + std::to_string(i)] = {{OsWin, 0}, {OsIBMi, 0}, {OsIBMiS, 0}, {OsLinux, 100}};
  }
  const auto start = std::chrono::steady_clock::now();
  auto doc = runScan(FormatResult, "127.0.50.0/24", 2100, std::move(hosts));
  const double took = secondsSince(start);
  EXPECT_GE(took, 6.0);
  EXPECT_LT(took, 6.0 + testlib::bound(2.0));
  EXPECT_EQ(doc.scanDuration, 2100);
  EXPECT_FALSE(doc.error);
  ASSERT_TRUE(doc.ips);
  ASSERT_EQ(doc.ips->size(), 130u);
  for (auto& ip : *doc.ips) {
    EXPECT_TRUE(ip.names.empty());
    EXPECT_EQ(ip.guessedOs.linuxScore, 100);
  }
  EXPECT_EQ(velkor::tasks::live(), 0);
}

TEST_F(Lookup, ScanListsNamesOfTheHosts) {
  startDns({"2.60.0.127.in-addr.arpa,www.corp.test", "2.60.0.127.in-addr.arpa,web.corp.test"});
  testlib::FakeHost named("127.0.60.2", {22});
  testlib::FakeHost unnamed("127.0.60.1", {3389});
  auto doc = runScan(ScanNetworkJson, "127.0.60.0/30", 0, 0);
  ASSERT_TRUE(doc.ok());
  const std::string& text = doc.value();
  EXPECT_NE(
      text.find(
          R"({"ip":"127.0.60.2","names":["web.corp.test.","www.corp.test."],"guessedOs":{"windows":0,"ibmi":0,"ibmiSecured":0,"linux":100}})"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"({"ip":"127.0.60.1","names":[],"guessedOs":{"windows":50,"ibmi":0,"ibmiSecured":0,"linux":0}})"),
      std::string::npos)
      << text;
}

}  // namespace
