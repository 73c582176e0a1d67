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
#include "timing.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class PrometheusServer {
 public:
  PrometheusServer(const std::string& dir, int target) : port_(testlib::freePort()) {
    std::ofstream(dir + "/prometheus.yml") << "global:\n"
                                              "  scrape_interval: 1s\n"
                                              "  scrape_timeout: 1s\n"
                                              "scrape_configs:\n"
                                              "  - job_name: velkor\n"
                                              "    static_configs:\n"
                                              "      - targets: ['127.0.0.1:"
                                           << target << "']\n";
    child_ = std::make_unique<testlib::Child>(std::vector<std::string>{
        PROMETHEUS_BIN, "--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
        "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
  }
  ~PrometheusServer() {
    child_->signal(SIGTERM);
    child_->wait(10s);
  }
  std::string log() const { return child_->err(); }

  // The value of an instant query, or nullopt when it has no sample (or the server does not answer).
  std::optional<double> query(const std::string& expr) const {
    auto r = testlib::httpGet(port_, "/api/v1/query?query=" + testlib::urlEncode(expr), {}, 5s);
    if (r.status != 200) return std::nullopt;
    Json j = Json::parse(r.body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
    const Json& result = j["data"]["result"];
    if (!result.is_array() || result.empty()) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  // Polls the query until pred holds for its answer; the last answer.
  template <class Pred>
  std::optional<double> waitFor(const std::string& expr, Pred pred) const {
    const auto end = std::chrono::steady_clock::now() + testlib::bound(30s);
    std::optional<double> v;
    while (std::chrono::steady_clock::now() < end) {
      v = query(expr);
      if (pred(v)) return v;
      std::this_thread::sleep_for(200ms);
    }
    return v;
  }

 private:
  int port_;
  std::unique_ptr<testlib::Child> child_;
};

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
  PrometheusServer prom(stub.dir(), metrics);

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
