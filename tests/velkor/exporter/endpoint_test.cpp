// The metrics endpoint of the running agent, scraped as Prometheus would: its text, its bound when
// the probe hangs, its listener's failures, and no port at all without the option.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agent.h"
#include "http.h"
#include "scrape.h"
#include "timing.h"

namespace {

using namespace std::chrono_literals;
using testlib::metricsArgs;
using testlib::sample;

// TCP ports the process listens on, from its socket descriptors and the kernel's socket tables.
std::set<int> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[256];
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode))
        ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

int portOf(const testlib::Agent& a) { return std::stoi(a.address().substr(a.address().rfind(':') + 1)); }

TEST(MetricsEndpoint, WithoutTheOptionTheAgentListensOnItsGrpcPortAlone) {
  testlib::Agent plain;
  EXPECT_EQ(listeningPorts(plain.process().pid()), std::set<int>{portOf(plain)});

  // The same count sees the endpoint's port when the option is given.
  const int metrics = testlib::freePort();
  testlib::Agent withEndpoint(metricsArgs(metrics));
  EXPECT_EQ(listeningPorts(withEndpoint.process().pid()), (std::set<int>{portOf(withEndpoint), metrics}));
}

TEST(MetricsEndpoint, TheTextPassesPromtoolWithOnlyTheNodeExportersOwnNames) {
  const int port = testlib::freePort();
  testlib::Agent agent(metricsArgs(port));
  agent.status();
  auto reply = testlib::httpGet(port, "/metrics");
  ASSERT_EQ(reply.status, 200) << reply.headers;
  EXPECT_NE(reply.headers.find("Content-Type: text/plain"), std::string::npos) << reply.headers;
  ASSERT_TRUE(sample(reply.body, "node_memory_MemTotal_bytes")) << reply.body;

  char tmpl[] = "/tmp/velkor-scrape.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(tmpl) << reply.body;
  auto checked = testlib::run({"/bin/sh", "-c", std::string("exec " PROMTOOL_BIN " check metrics < ") + tmpl});
  std::remove(tmpl);
  // The node exporter's memory names are camel case, which the linter flags; dashboards need them
  // as they are. Nothing else may be flagged.
  std::istringstream lines(checked.out + checked.err);
  int flagged = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++flagged;
    EXPECT_TRUE(line.rfind("node_memory_", 0) == 0 &&
                line.find("metric names should be written in 'snake_case' not 'camelCase'") != std::string::npos)
        << line;
  }
  EXPECT_EQ(flagged, 5) << checked.out << checked.err;
  EXPECT_EQ(checked.code, 3) << "promtool: " << checked.err;
}

TEST(MetricsEndpoint, CallsAreCountedByMethodAndCode) {
  const int port = testlib::freePort();
  testlib::Agent agent(metricsArgs(port));
  for (int i = 0; i < 3; ++i) agent.status();
  {
    server::JsonResult r;
    server::AgentHostMetricsArgs args;
    args.set_metric_type(static_cast<server::MetricTypes>(99));  // no such kind: UNKNOWN
    auto ctx = testlib::deadline(10);
    EXPECT_EQ(agent.stub()->GetAgentMetrics(ctx.get(), args, &r).error_code(), grpc::StatusCode::UNKNOWN);
  }
  auto text = testlib::httpGet(port, "/metrics").body;
  EXPECT_EQ(sample(text, R"(velkor_calls_total{method="GetServerStatus",code="OK"})"), 3);
  EXPECT_EQ(sample(text, R"(velkor_calls_total{method="GetAgentMetrics",code="UNKNOWN"})"), 1);
  EXPECT_EQ(sample(text, R"(velkor_calls_total{method="GetAgentMetrics",code="OK"})"), 0);
  EXPECT_EQ(sample(text, R"(velkor_calls_in_progress{method="GetServerStatus"})"), 0);
  EXPECT_EQ(sample(text, R"(velkor_build_info{host_type="linux",version="0.1.0"})"), 1);
  // main and serve once the last call's reactor is gone (it may go just after its answer); the
  // scrape itself is no task of the agent's.
  std::optional<double> tasks;
  for (auto end = std::chrono::steady_clock::now() + testlib::bound(2s); std::chrono::steady_clock::now() < end;) {
    tasks = sample(testlib::httpGet(port, "/metrics").body, "velkor_tasks");
    if (tasks == 2.0) break;
  }
  EXPECT_EQ(tasks, 2);
  EXPECT_EQ(sample(text, R"(velkor_probe_runs_total{probe="hostfacts",outcome="ok"})"), 1);
  EXPECT_EQ(sample(text, R"(velkor_probe_duration_seconds_count{probe="hostfacts"})"), 1);
  EXPECT_EQ(sample(text, R"(velkor_probe_duration_seconds_bucket{probe="hostfacts",le="+Inf"})"), 1);
  EXPECT_GT(sample(text, R"(velkor_probe_duration_seconds_sum{probe="hostfacts"})").value_or(0), 0);
  EXPECT_GT(sample(text, "process_resident_memory_bytes").value_or(0), 0);
  EXPECT_GT(sample(text, "process_open_fds").value_or(0), 0);
}

TEST(MetricsEndpoint, AHangingProbeIsLeftOutAndTheScrapeAnswersInTime) {
  const int port = testlib::freePort();
  testlib::StubbedAgent stub("exec sleep 30\n", {}, metricsArgs(port), "hostfacts");
  for (auto [header, plain] : {std::pair<std::string, std::chrono::milliseconds>{"", 5000ms},
                               {"X-Prometheus-Scrape-Timeout-Seconds: 1", 1000ms}}) {
    SCOPED_TRACE(header);
    std::vector<std::string> headers;
    if (!header.empty()) headers.push_back(header);
    const auto start = std::chrono::steady_clock::now();
    auto reply = testlib::httpGet(port, "/metrics", headers, 20s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(reply.status, 200);
    EXPECT_LT(took, testlib::bound(plain));
    EXPECT_EQ(sample(reply.body, R"(velkor_probe_success{metric="memory",probe="hostfacts"})"), 0);
    EXPECT_EQ(sample(reply.body, R"(velkor_probe_success{metric="disks",probe="hostfacts"})"), 0);
    EXPECT_EQ(reply.body.find("node_memory_"), std::string::npos);
    EXPECT_EQ(reply.body.find("node_filesystem_"), std::string::npos);
  }
  auto text = testlib::httpGet(port, "/metrics", {"X-Prometheus-Scrape-Timeout-Seconds: 1"}).body;
  EXPECT_GE(sample(text, R"(velkor_probe_runs_total{probe="hostfacts",outcome="timeout"})").value_or(0), 2);
}

TEST(MetricsEndpoint, AStopDoesNotWaitForAScrapeWaitingOnTheProbe) {
  const int port = testlib::freePort();
  testlib::StubbedAgent stub("exec sleep 30\n", {}, metricsArgs(port), "hostfacts");
  std::thread scrape([port] { testlib::httpGet(port, "/metrics", {}, 20s); });
  // The scrape is waiting for the probe by then.
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stub.agent().interrupt(testlib::bound(std::chrono::milliseconds(5000))), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testlib::bound(1000ms));
  scrape.join();
}

TEST(MetricsEndpoint, AFailureToListenEndsTheStart) {
  const int grpc = testlib::freePort();
  testlib::Agent taken(metricsArgs(testlib::freePort()));
  const std::string busy = "127.0.0.1:" + std::to_string(portOf(taken));
  struct Case {
    std::string address, message;
  } cases[] = {
      {busy, "failed to listen: listen tcp " + busy + ": bind: Address already in use"},
      {"127.0.0.1", "failed to listen: listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "failed to listen: listen tcp: address 99999: invalid port"},
      {"[::1]:9", "failed to listen: listen tcp [::1]:9: IPv6 is not available for the metrics endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = testlib::run({testlib::velkorPath(), "-p", std::to_string(grpc), "-metrics-listen", c.address});
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("velkor server started"), std::string::npos);
  }
}

}  // namespace
