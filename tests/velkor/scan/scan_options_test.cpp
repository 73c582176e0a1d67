// The optional fields of a scan request as a user sends them through gRPC: extra ports,
// exclusions, a connect rate (the caller's and the agent's), rejected values. The agent runs in
// the test's own namespaces; nft counts the SYNs it sends per destination.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "agent.h"
#include "fake_hosts.h"
#include "scrape.h"
#include "syn_count.h"
#include "timing.h"

namespace {

using nlohmann::ordered_json;
using testlib::FakeHost;
using namespace std::chrono_literals;

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Fields {
  std::vector<uint32_t> extraPorts = {};
  std::vector<std::string> exclude = {};
  int32_t maxConnectsPerSecond = 0;
  int32_t progressIntervalMs = 0;
};

server::ScanNetworkArgs argsOf(const std::string& cidr, int32_t parallel, const Fields& f) {
  server::ScanNetworkArgs args;
  args.set_net_cidr(cidr);
  args.set_parallel_ips(parallel);
  for (uint32_t p : f.extraPorts) args.add_extra_ports(p);
  for (const auto& e : f.exclude) args.add_exclude(e);
  args.set_max_connects_per_second(f.maxConnectsPerSecond);
  args.set_progress_interval_ms(f.progressIntervalMs);
  return args;
}

std::string scanText(const testlib::Agent& agent, const std::string& cidr, int32_t parallel, const Fields& f = {}) {
  server::JsonResult out;
  auto ctx = testlib::deadline(60);
  auto status = agent.stub()->ScanNetwork(ctx.get(), argsOf(cidr, parallel, f), &out);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return out.json();
}

ordered_json scan(const testlib::Agent& agent, const std::string& cidr, int32_t parallel, const Fields& f = {}) {
  return ordered_json::parse(scanText(agent, cidr, parallel, f));
}

std::map<std::string, ordered_json> byIp(const ordered_json& doc) {
  std::map<std::string, ordered_json> m;
  for (const auto& ip : doc["ips"]) m[ip["ip"]] = ip;
  return m;
}

ordered_json scores(int w, int i, int s, int l) {
  return ordered_json{{"windows", w}, {"ibmi", i}, {"ibmiSecured", s}, {"linux", l}};
}

TEST(AgentScanOptions, ExtraPortsListedInOrderTheGuessFromTheTableAlone) {
  FakeHost lnx("127.0.81.1", {22, 445});
  FakeHost printer("127.0.81.2", {9100});
  FakeHost win("127.0.81.3", {3389, 135});
  testlib::Agent agent;

  auto today = scan(agent, "127.0.81.0/29", 0);
  auto hosts = byIp(today);
  ASSERT_EQ(hosts.size(), 2u) << today.dump();
  EXPECT_EQ(
      hosts["127.0.81.1"],
      (ordered_json{{"ip", "127.0.81.1"}, {"names", ordered_json::array()}, {"guessedOs", scores(0, 0, 0, 100)}}));
  EXPECT_EQ(
      hosts["127.0.81.3"],
      (ordered_json{{"ip", "127.0.81.3"}, {"names", ordered_json::array()}, {"guessedOs", scores(100, 0, 0, 0)}}));

  auto aimed = scan(agent, "127.0.81.0/29", 0, {.extraPorts = {9100, 445, 8080, 445, 22}});
  auto found = byIp(aimed);
  ASSERT_EQ(found.size(), 3u) << aimed.dump();
  EXPECT_EQ(found["127.0.81.1"]["openPorts"], ordered_json::array({22, 445}));
  EXPECT_EQ(found["127.0.81.2"]["guessedOs"], scores(0, 0, 0, 0));
  EXPECT_EQ(found["127.0.81.2"]["openPorts"], ordered_json::array({9100}));
  EXPECT_EQ(found["127.0.81.3"]["openPorts"], ordered_json::array({135, 3389}));
  for (auto& [ip, entry] : found) {
    std::vector<std::string> keys;
    for (auto& [k, v] : entry.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ip", "names", "guessedOs", "openPorts"})) << ip;
  }
  // Beside the list, the contract's entries are today's.
  for (const char* ip : {"127.0.81.1", "127.0.81.3"}) {
    found[ip].erase("openPorts");
    EXPECT_EQ(found[ip], hosts[ip]);
  }
  // Extra ports that answer within the time-out make the scan no longer: the pause follows the
  // table's records only.
  EXPECT_LT(aimed["scanDuration"].get<int64_t>(), today["scanDuration"].get<int64_t>() + testlib::bound(400));
}

TEST(AgentScanOptions, ExcludedAddressesAreNeverTouched) {
  FakeHost fragile("127.0.82.7", {22});
  FakeHost other("127.0.82.50", {22});
  testlib::SynCount syns;
  testlib::Agent agent;
  auto doc = scan(agent, "127.0.82.0/24", 256, {.exclude = {"127.0.82.7", "127.0.82.32/28"}});
  auto found = byIp(doc);
  EXPECT_EQ(found.size(), 1u) << doc.dump();
  EXPECT_EQ(found.count("127.0.82.50"), 1u);
  auto sent = syns.perAddress();
  for (int i = 1; i < 255; ++i) {
    const std::string ip = "127.0.82." + std::to_string(i);
    const bool excluded = i == 7 || (i >= 32 && i < 48);
    EXPECT_EQ(sent[ip], excluded ? 0u : 4u) << ip;
  }
}

TEST(AgentScanOptions, ExcludedIPv6AddressesAreNeverTouchedOnAStream) {
  ASSERT_TRUE(testlib::sh("ip -6 route add local fd00:82::/120 dev lo"));
  testlib::SynCount syns;
  testlib::Agent agent;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto stream = agent.stub()->ScanNetworkStream(&ctx);
  server::StreamScanReq req;
  req.set_cmd(server::START_SCAN);
  *req.mutable_args() = argsOf("fd00:82::/120", 256, {.exclude = {"fd00:82::7", "fd00:82::20/124"}});
  ASSERT_TRUE(stream->Write(req));
  server::StreamScanRpy rpy;
  ASSERT_TRUE(stream->Read(&rpy));
  EXPECT_EQ(rpy.sts(), server::SCAN_ENDED);
  EXPECT_EQ(rpy.result().json(), R"({"cidr":"fd00:82::/120","error":null})");
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  auto sent = syns.perAddress();
  for (int i = 1; i < 255; ++i) {
    char ip[32];
    std::snprintf(ip, sizeof ip, "fd00:82::%x", i);
    const bool excluded = i == 7 || (i >= 0x20 && i < 0x30);
    EXPECT_EQ(sent[ip], excluded ? 0u : 4u) << ip;
  }
}

// The SYNs sent, sampled while a scan runs. Reading the counter runs nft, which takes its time on a
// busy machine: each sample keeps when its read began and when it ended, and the count lies between.
class Samples {
 public:
  explicit Samples(const testlib::SynCount& syns) : syns_(syns), thread_([this] { run(); }) {}
  ~Samples() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The most attempts in any window of at most a second: between two reads that began and ended
  // within one.
  uint64_t mostInASecond() const {
    uint64_t most = 0;
    for (size_t i = 0, j = 0; i < at_.size(); ++i) {
      j = std::max(j, i);
      while (j + 1 < at_.size() && at_[j + 1].after - at_[i].before <= 1s) ++j;
      if (at_[j].after - at_[i].before <= 1s) most = std::max(most, at_[j].count - at_[i].count);
    }
    return most;
  }
  // From the first attempt to the last, as far as the samples tell: at most this long.
  double spanSeconds() const {
    auto first = std::find_if(at_.begin(), at_.end(), [](const Sample& s) { return s.count > 0; });
    auto last = std::find_if(at_.begin(), at_.end(), [&](const Sample& s) { return s.count == at_.back().count; });
    if (first == at_.end()) return 0;
    return std::chrono::duration<double>(last->after - first->before).count();
  }
  uint64_t total() const { return at_.empty() ? 0 : at_.back().count; }

 private:
  struct Sample {
    std::chrono::steady_clock::time_point before, after;
    uint64_t count;
  };
  void sample() {
    const auto before = std::chrono::steady_clock::now();
    const uint64_t count = syns_.total();
    at_.push_back({before, std::chrono::steady_clock::now(), count});
  }
  void run() {
    while (!done_) {
      sample();
      std::this_thread::sleep_for(20ms);
    }
    sample();
  }
  const testlib::SynCount& syns_;
  std::vector<Sample> at_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class AgentScanRate : public testing::TestWithParam<int> {};

// A refusing range: every address costs the table's four attempts.
TEST_P(AgentScanRate, HeldOverEverySecondAndTheScanAsLongAsTheRateImplies) {
  const int rate = GetParam();
  const std::string cidr = rate < 500 ? "127.0.83.0/24" : "127.0.84.0/22";
  const uint64_t attempts = rate < 500 ? 254 * 4 : 1022 * 4;
  testlib::SynCount syns;
  testlib::Agent agent;
  Samples samples(syns);
  const auto start = std::chrono::steady_clock::now();
  auto doc = scan(agent, cidr, 16384, {.maxConnectsPerSecond = rate});
  const double took = secondsSince(start);
  samples.stop();
  EXPECT_EQ(doc["ips"], ordered_json::array());
  EXPECT_EQ(samples.total(), attempts);
  // A bucket of one second's worth: at most the rate and the bucket in any second.
  EXPECT_LE(samples.mostInASecond(), static_cast<uint64_t>(2 * rate));
  // The bucket goes at once, the rest at the rate; the last probes then take their 2 s.
  const double paced = static_cast<double>(attempts - rate) / rate;
  EXPECT_GE(samples.spanSeconds(), paced - 0.1);
  EXPECT_GE(took, paced + 2.0 - 0.05);
  EXPECT_LT(took, paced + 2.0 + testlib::bound(1.5));
}

INSTANTIATE_TEST_SUITE_P(Rates, AgentScanRate, testing::Values(200, 1000));

TEST(AgentScanOptions, TheAgentsCapHoldsTheSumOfTwoScans) {
  const int metrics = testlib::freePort();
  auto args = testlib::metricsArgs(metrics);
  args.insert(args.end(), {"-max-connects-per-second", "300"});
  testlib::SynCount syns;
  testlib::Agent agent(args);
  EXPECT_TRUE(agent.process().waitForOutput("connects per second 300\n", 5s)) << agent.process().out();
  Samples samples(syns);
  const auto start = std::chrono::steady_clock::now();
  // One caller asks for more than the cap: its rate cannot raise it.
  auto a = std::async(std::launch::async,
                      [&] { return scan(agent, "127.0.85.0/25", 1024, {.maxConnectsPerSecond = 5000}); });
  auto b = std::async(std::launch::async, [&] { return scan(agent, "127.0.86.0/25", 1024); });
  EXPECT_EQ(a.get()["ips"], ordered_json::array());
  EXPECT_EQ(b.get()["ips"], ordered_json::array());
  const double took = secondsSince(start);
  samples.stop();
  const uint64_t attempts = 2 * 126 * 4;
  EXPECT_EQ(samples.total(), attempts);
  EXPECT_LE(samples.mostInASecond(), 600u);
  const double paced = (attempts - 300.0) / 300.0;
  EXPECT_GE(samples.spanSeconds(), paced - 0.1);
  EXPECT_GE(took, paced + 2.0 - 0.05);
  EXPECT_LT(took, paced + 2.0 + testlib::bound(1.5));
  auto text = testlib::scrape(metrics);
  EXPECT_EQ(testlib::sample(text, "velkor_scan_connect_rate_cap"), 300);
  auto waited = testlib::sample(text, "velkor_scan_connect_wait_seconds_total");
  ASSERT_TRUE(waited.has_value()) << text;
  EXPECT_GT(*waited, 0.0);
}

TEST(AgentScanOptions, WithoutACapTheFiguresSayNone) {
  const int metrics = testlib::freePort();
  testlib::Agent agent(testlib::metricsArgs(metrics));
  EXPECT_TRUE(agent.process().waitForOutput("connects per second no cap\n", 5s)) << agent.process().out();
  auto text = testlib::scrape(metrics);
  EXPECT_EQ(testlib::sample(text, "velkor_scan_connect_rate_cap"), 0);
  EXPECT_EQ(testlib::sample(text, "velkor_scan_connect_wait_seconds_total"), 0);
}

TEST(AgentScanOptions, RejectedValuesAreDocumentsBeforeAnythingIsProbed) {
  testlib::SynCount syns;
  testlib::Agent agent;
  struct Case {
    std::string cidr;
    Fields fields;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.87.0/24", {.extraPorts = {70000}}, "invalid extra_ports: 70000"},
           {"127.0.87.0/24",
            {.exclude = {"127.0.87.x"}, .maxConnectsPerSecond = -1},
            "invalid exclusion: 127.0.87.x"},
           {"127.0.87.0/24", {.maxConnectsPerSecond = -1}, "invalid max_connects_per_second: -1"},
           {"127.0.87.0/33", {.extraPorts = {0}}, "invalid CIDR address: 127.0.87.0/33"},
       }) {
    EXPECT_EQ(scanText(agent, c.cidr, 0, c.fields),
              R"({"cidr":")" + c.cidr + R"(","scanDuration":0,"error":")" + c.error + R"(","ips":null})");
  }
  EXPECT_EQ(syns.total(), 0u);
  // The one-shot scan ignores the interval, whatever its value.
  auto doc = scan(agent, "127.0.87.0/31", 0, {.progressIntervalMs = -1});
  EXPECT_TRUE(doc["error"].is_null());
}

}  // namespace
