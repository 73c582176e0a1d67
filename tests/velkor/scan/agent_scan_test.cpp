// The one-shot ScanNetwork as a user meets it: the agent started in the test's own namespaces,
// fake hosts on loopback, names from a dnsmasq with its own hosts file, a gRPC client.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "agent.h"
#include "fake_hosts.h"
#include "resolver_env.h"
#include "timing.h"

namespace {

using nlohmann::ordered_json;
using testlib::FakeHost;

struct Reply {
  grpc::Status status;
  std::string json;
};

Reply scan(const testlib::Agent& agent, const std::string& cidr, int32_t parallel = 0, int64_t timeoutNs = 0) {
  server::ScanNetworkArgs args;
  args.set_net_cidr(cidr);
  args.set_parallel_ips(parallel);
  args.set_port_timeout(timeoutNs);
  server::JsonResult out;
  auto ctx = testlib::deadline(60);
  Reply r;
  r.status = agent.stub()->ScanNetwork(ctx.get(), args, &out);
  r.json = out.json();
  return r;
}

ordered_json scores(int w, int i, int s, int l) {
  return ordered_json{{"windows", w}, {"ibmi", i}, {"ibmiSecured", s}, {"linux", l}};
}

TEST(AgentScanNetwork, RejectedRangeIsADocumentNotAnError) {
  testlib::Agent agent;
  auto r = scan(agent, "10.0.0.0/33");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.json,
            R"({"cidr":"10.0.0.0/33","scanDuration":0,"error":"invalid CIDR address: 10.0.0.0/33","ips":null})");
}

TEST(AgentScanNetwork, EmptyRange) {
  testlib::Agent agent;
  auto r = scan(agent, "10.0.0.0/31");
  ASSERT_TRUE(r.status.ok());
  auto doc = ordered_json::parse(r.json);
  EXPECT_EQ(doc["cidr"], "10.0.0.0/31");
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_EQ(doc["ips"], ordered_json::array());
}

TEST(AgentScanNetwork, HostsWithTheirGuessesAndNames) {
  scantest::ResolverEnv env("", "nameserver 127.0.0.1\n");
  env.write("dns-hosts", "127.0.70.1 win1.corp.test\n127.0.70.3 ibm3.corp.test\n");
  env.startDns({"--addn-hosts=" + env.path("dns-hosts")});
  FakeHost win("127.0.70.1", {3389, 135});
  FakeHost lnx("127.0.70.2", {22});  // no record: its lookup fails
  FakeHost ibm("127.0.70.3", {8470});
  testlib::Agent agent;

  auto r = scan(agent, "127.0.70.0/29");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  auto doc = ordered_json::parse(r.json);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cidr", "scanDuration", "error", "ips"}));
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_GE(doc["scanDuration"].get<int64_t>(), 2500);
  std::map<std::string, ordered_json> byIp;
  for (auto& ip : doc["ips"]) byIp[ip["ip"]] = ip;
  ASSERT_EQ(byIp.size(), 3u) << r.json;
  EXPECT_EQ(byIp["127.0.70.1"]["names"], ordered_json::array({"win1.corp.test."}));
  EXPECT_EQ(byIp["127.0.70.1"]["guessedOs"], scores(100, 0, 0, 0));
  EXPECT_EQ(byIp["127.0.70.2"]["names"], ordered_json::array());
  EXPECT_EQ(byIp["127.0.70.2"]["guessedOs"], scores(0, 0, 0, 100));
  EXPECT_EQ(byIp["127.0.70.3"]["names"], ordered_json::array({"ibm3.corp.test."}));
  EXPECT_EQ(byIp["127.0.70.3"]["guessedOs"], scores(0, 100, 0, 0));
}

TEST(AgentScanNetwork, RunningScanCountsItsTasks) {
  testlib::Agent agent;
  const int32_t idle = agent.status().running_routines();
  std::atomic<int32_t> during{0};
  std::thread sampler([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    during = agent.status().running_routines();
  });
  auto r = scan(agent, "127.0.71.0/24", 300, 1000000000);
  sampler.join();
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(ordered_json::parse(r.json)["ips"], ordered_json::array());
  EXPECT_GE(during.load(), idle + 2 * 254);
  // A call counts until gRPC has let go of it too, which may come just after its reply: the scan's,
  // and each status call before the one that reads. So the reading that ended the wait is the one
  // judged; another read after it may still meet its predecessor.
  auto until = std::chrono::steady_clock::now() + testlib::bound(std::chrono::milliseconds(500));
  int32_t after = agent.status().running_routines();
  while (after != idle && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = agent.status().running_routines();
  }
  EXPECT_EQ(after, idle);
}

}  // namespace
