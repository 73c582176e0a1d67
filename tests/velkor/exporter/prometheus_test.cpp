// A real Prometheus server on loopback scrapes the agent every second; what it stored is read back
// through its HTTP API, as a user's query page would.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "agent.h"
#include "http.h"
#include "prometheus.h"
#include "timing.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testlib::PrometheusServer;

double memTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  double kb = 0;
  while (in >> key >> kb) {
    if (key == "MemTotal:") return kb * 1024;
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

TEST(PrometheusScrape, TheServerSeesTheAgentsAndTheHostsFigures) {
  const int metrics = testlib::freePort();
  // The agent's probe is the real hostfacts until the file "fail" appears beside it.
  const std::string script = std::string("d=$(dirname \"$0\")\n") +
                             "[ -e \"$d/fail\" ] && { echo 'cannot read /proc'; exit 1; }\n"
                             "exec " HOSTFACTS_BIN " \"$@\"\n";
  testlib::StubbedAgent stub(script, {}, {"-metrics-listen", "127.0.0.1:" + std::to_string(metrics)}, "hostfacts");
  PrometheusServer prom(PROMETHEUS_BIN, stub.dir(),
                        "global:\n"
                        "  scrape_interval: 1s\n"
                        "  scrape_timeout: 1s\n"
                        "scrape_configs:\n"
                        "  - job_name: velkor\n"
                        "    static_configs:\n"
                        "      - targets: ['127.0.0.1:" +
                            std::to_string(metrics) + "']\n");

  auto up = prom.waitFor(R"(up{job="velkor"})", [](auto v) { return v == 1.0; });
  ASSERT_EQ(up, 1.0) << prom.log();

  EXPECT_EQ(prom.waitFor("node_memory_MemTotal_bytes", [](auto v) { return v.has_value(); }), memTotalBytes());
  EXPECT_TRUE(prom.query(R"(node_filesystem_size_bytes{mountpoint="/"})")) << "no root file system";

  const std::string calls = R"(velkor_calls_total{method="GetServerStatus",code="OK"})";
  auto before = prom.waitFor(calls, [](auto v) { return v.has_value(); });
  ASSERT_TRUE(before);
  for (int i = 0; i < 5; ++i) stub.agent().status();
  EXPECT_GE(prom.waitFor(calls, [&](auto v) { return v >= *before + 5; }).value_or(0), *before + 5);

  std::ofstream(stub.dir() + "/fail") << "";
  const std::string memorySuccess = R"(velkor_probe_success{probe="hostfacts",metric="memory"})";
  EXPECT_EQ(prom.waitFor(memorySuccess, [](auto v) { return v == 0.0; }), 0.0);
  // The scrape that reported the failure left the host's figures out, so they went stale at once.
  EXPECT_FALSE(prom.query("node_memory_MemTotal_bytes"));
  EXPECT_FALSE(prom.query(R"(node_filesystem_size_bytes{mountpoint="/"})"));
  EXPECT_EQ(prom.query(R"(up{job="velkor"})"), 1.0);
}

}  // namespace
