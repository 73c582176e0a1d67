// The agent's /probe against test WS-Management hosts (tests/wmifacts/wsman_server.py) in a
// private network and mount namespace, where "winhost", "winhost2" and their neighbours are names
// of the hosts file: a real Prometheus server scraping them with the README's job, the targets
// refused before any connection, the deadline, the pause after a refused login, the reload.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "agent.h"
#include "fake_hosts.h"
#include "http.h"
#include "process.h"
#include "prometheus.h"
#include "scrape.h"
#include "timing.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testlib::sample;

const std::string kPassword = "Secret-1";

struct Host {
  std::string name, address, data;
  std::unique_ptr<testlib::Child> server;
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RemoteProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/remote-probe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    write("users", "CORP:alice:" + kPassword + "\n");
    write("pw", kPassword + "\n", 0600);
    write("wrongpw", "not-the-password\n", 0600);
    // "alias" is winhost's address under a name the module does not list.
    write("hosts",
          "127.0.0.1 localhost\n127.0.0.2 winhost alias\n127.0.0.3 winhost2\n127.0.0.4 silent\n"
          "127.0.0.9 outsider\n"
          "127.0.0.2 t0.pool t2.pool t4.pool t6.pool t8.pool\n127.0.0.3 t1.pool t3.pool t5.pool t7.pool t9.pool\n");
    write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    ASSERT_EQ(mount(path("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << "run under netns.sh";
    ASSERT_EQ(mount(path("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    // The second host's memory differs, so that each instance is seen to hold its own host's.
    std::ifstream in(FIXTURE_DIR "/wmi_host.json");
    Json data = Json::parse(in);
    for (auto& [query, answer] : data["queries"].items())
      if (query.find("FROM Win32_OperatingSystem") != std::string::npos)
        for (auto& row : answer["rows"]) row["FreePhysicalMemory"] = "7000000";
    write("host2.json", data.dump());
    ASSERT_TRUE(
        testlib::sh("nft add table inet t && "
                    "nft add chain inet t c '{ type filter hook output priority 0; }' && "
                    "nft add rule inet t c ip daddr 127.0.0.4 tcp dport 5985 drop"));
    hosts_ = new std::vector<Host>(3);
    (*hosts_)[0] = {"winhost", "127.0.0.2", FIXTURE_DIR "/wmi_host.json", nullptr};
    (*hosts_)[1] = {"winhost2", "127.0.0.3", path("host2.json"), nullptr};
    (*hosts_)[2] = {"outsider", "127.0.0.9", FIXTURE_DIR "/wmi_host.json", nullptr};
    for (Host& h : *hosts_) {
      h.server = std::make_unique<testlib::Child>(
          std::vector<std::string>{"/usr/bin/python3", SERVER_PY, "--address", h.address, "--data", h.data},
          std::map<std::string, std::string>{{"NTLM_USER_FILE", path("users")}});
    }
    for (Host& h : *hosts_) ASSERT_TRUE(h.server->waitForOutput("listening", 20s)) << h.name << h.server->err();
    write("probe.yml", config("windows"));
  }

  static void TearDownTestSuite() {
    delete hosts_;
    hosts_ = nullptr;
    umount("/etc/resolv.conf");
    umount("/etc/hosts");
    testlib::sh("rm -rf " + dir_);
  }

  static std::string config(const std::string& name) {
    return "modules:\n"
           "  " +
           name +
           ":\n"
           "    user: 'CORP\\alice'\n"
           "    password_file: " +
           path("pw") +
           "\n"
           "    transport: 'http://{target}:5985/wsman'\n"
           "    figures: [disks, cpu, memory, load]\n"
           "    timeout: 10s\n"
           "    allowed_targets: ['winhost', 'WINHOST2.', 'silent', '*.pool', '127.0.0.0/29']\n"
           "  wrong:\n"
           "    user: 'CORP\\alice'\n"
           "    password_file: " +
           path("wrongpw") +
           "\n"
           "    transport: '{target}'\n"
           "    figures: [memory]\n"
           "    allowed_targets: ['winhost2']\n";
  }

  static std::string path(const std::string& name) { return dir_ + "/" + name; }
  static void write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path(name)) << text;
    chmod(path(name).c_str(), mode);
  }
  static Host& host(const std::string& name) {
    for (Host& h : *hosts_)
      if (h.name == name) return h;
    throw std::runtime_error("no host " + name);
  }
  // The count of a server's event lines once its output has caught up.
  static int events(Host& h, const std::string& what, int atLeast = 0) {
    for (int i = 0; i < 50 && count(h.server->out(), what) < atLeast; ++i) std::this_thread::sleep_for(20ms);
    return count(h.server->out(), what);
  }

  // An agent serving /probe with the file `file` on a port of its own.
  struct Served {
    int port = testlib::freePort();
    std::unique_ptr<testlib::Agent> agent;
    explicit Served(const std::string& file, const std::string& listen = "127.0.0.1") {
      agent = std::make_unique<testlib::Agent>(
          std::vector<std::string>{"-metrics-listen", listen + ":" + std::to_string(port), "-probe-config", file});
    }
    testlib::HttpReply probe(const std::string& query, std::vector<std::string> headers = {}) const {
      return testlib::httpGet(port, "/probe?" + query, headers, 30s);
    }
    std::string log() const { return agent->process().out() + agent->process().err(); }
    // Whether the log (both streams) shows text within a few seconds.
    bool logShows(const std::string& text) const {
      for (int i = 0; i < 250; ++i) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    }
  };

  // GetWinHostMetrics's document for one host and kind.
  static Json winHostMetric(const testlib::Agent& agent, const std::string& address, server::MetricTypes type) {
    server::WinHostMetricsArgs args;
    args.set_address(address);
    args.set_user("CORP\\alice");
    args.set_password(kPassword);
    args.set_metric_type(type);
    server::JsonResult reply;
    auto ctx = testlib::deadline(30);
    auto st = agent.stub()->GetWinHostMetrics(ctx.get(), args, &reply);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return Json::parse(reply.json(), nullptr, false);
  }

  static inline std::string dir_;
  static inline std::vector<Host>* hosts_ = nullptr;
};

// The job of the README's section, with this test's agent and hosts in place of its examples.
std::string readmeJob(int agentPort) {
  std::ifstream in(README);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const size_t section = readme.find("## Monitoring Windows hosts without installing anything");
  if (section == std::string::npos) return "";
  const size_t start = readme.find("```yaml\nscrape_configs:", section);
  if (start == std::string::npos) return "";
  const size_t body = start + std::string("```yaml\n").size();
  std::string job = readme.substr(body, readme.find("```", body) - body);
  job = std::regex_replace(job, std::regex("\\['fileserver\\.corp\\.example', 'dc1\\.corp\\.example'\\]"),
                           "['winhost', 'winhost2']");
  job = std::regex_replace(job, std::regex("velkor-host\\.corp\\.example:9101"),
                           "127.0.0.1:" + std::to_string(agentPort));
  return "global:\n  scrape_interval: 3s\n  scrape_timeout: 3s\n" + job;
}

TEST_F(RemoteProbe, PrometheusWithTheReadmesJobSeesEachHostUnderItsOwnInstance) {
  Served s(path("probe.yml"));
  const std::string yml = readmeJob(s.port);
  ASSERT_NE(yml.find("127.0.0.1:" + std::to_string(s.port)), std::string::npos) << "README job not found:\n" << yml;
  ASSERT_NE(yml.find("['winhost', 'winhost2']"), std::string::npos) << yml;
  testlib::PrometheusServer prom(PROMETHEUS_BIN, dir_, yml);
  for (const char* name : {"winhost", "winhost2"}) {
    const std::string inst = std::string("{instance=\"") + name + "\"}";
    auto ok = prom.waitFor("probe_success" + inst, [](auto v) { return v == 1.0; });
    ASSERT_EQ(ok, 1.0) << name << "\n" << prom.log() << s.log();
    Json mem = winHostMetric(*s.agent, std::string("http://") + name + ":5985/wsman", server::WIN_MEM_METRICS);
    EXPECT_EQ(prom.query("windows_os_physical_memory_free_bytes" + inst), mem["freePhysicalMemory"].get<double>())
        << name;
    EXPECT_EQ(prom.query("windows_cs_physical_memory_bytes" + inst), mem["totalVisibleMemorySize"].get<double>())
        << name;
    Json disks = winHostMetric(*s.agent, name, server::WIN_LOGICAL_DISKS);
    ASSERT_TRUE(disks.is_array() && !disks.empty()) << disks;
    const std::string volume = disks[0]["name"];
    EXPECT_EQ(prom.query("windows_logical_disk_size_bytes{instance=\"" + std::string(name) + "\",volume=\"" +
                         volume + "\"}"),
              disks[0]["size"].get<double>())
        << name;
    Json cpu = winHostMetric(*s.agent, name, server::WIN_CPU_METRICS);
    EXPECT_EQ(prom.query("velkor_processor_time_percent" + inst), cpu["percentProcessorTime"].get<double>());
  }
  EXPECT_NE(prom.query("windows_os_physical_memory_free_bytes{instance=\"winhost\"}"),
            prom.query("windows_os_physical_memory_free_bytes{instance=\"winhost2\"}"));
  auto scrapes = prom.query("velkor_remote_requests_total{module=\"windows\",outcome=\"success\"}");
  EXPECT_EQ(scrapes, std::nullopt) << "the job scrapes /probe only";
}

TEST_F(RemoteProbe, ATargetOutsideTheListIsRefusedAndNeverContacted) {
  Served s(path("probe.yml"));
  const int before = events(host("outsider"), "connection\n") + events(host("winhost"), "connection\n");
  struct Case {
    const char* what;
    std::string query;
    std::string reply;
  } cases[] = {
      {"a name not listed", "target=outsider&module=windows", "target not in allowed_targets of module windows"},
      {"an address outside the ranges", "target=127.0.0.9&module=windows",
       "target not in allowed_targets of module windows"},
      {"a name that resolves into an allowed range", "target=alias&module=windows",
       "target not in allowed_targets of module windows"},
      {"the IPv6 form of an allowed IPv4 address",
       "target=" + testlib::urlEncode("::ffff:127.0.0.2") + "&module=windows",
       "target not in allowed_targets of module windows"},
      {"bracketed", "target=" + testlib::urlEncode("[::ffff:127.0.0.2]") + "&module=windows",
       "target not in allowed_targets of module windows"},
      {"a URL for a target", "target=" + testlib::urlEncode("http://winhost") + "&module=windows",
       "malformed target: neither a DNS name nor an IP address"},
      {"no target", "module=windows", "missing target"},
      {"an empty target", "target=&module=windows", "missing target"},
      {"an unknown module", "target=winhost&module=linux", "unknown module"},
      {"no module", "target=winhost", "missing module"},
  };
  for (const auto& c : cases) {
    auto r = s.probe(c.query);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, c.reply + "\n") << c.what;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events(host("outsider"), "connection\n") + events(host("winhost"), "connection\n"), before);
  auto metrics = testlib::httpGet(s.port, "/metrics");
  EXPECT_EQ(sample(metrics.body, R"(velkor_remote_requests_total{module="windows",outcome="refused"})"), 8.0);
  EXPECT_EQ(sample(metrics.body, R"(velkor_remote_requests_total{module="",outcome="refused"})"), 2.0);
}

TEST_F(RemoteProbe, AnAnswerPassesPromtoolAndNoPasswordIsShown) {
  Served s(path("probe.yml"));
  auto r = s.probe("target=WinHost.&module=windows");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sample(r.body, "probe_success"), 1.0) << r.body;
  for (const char* step : {"disks", "cpu", "memory", "load"})
    EXPECT_EQ(sample(r.body, std::string("velkor_probe_step_success{step=\"") + step + "\"}"), 1.0) << step;
  EXPECT_TRUE(sample(r.body, "velkor_load_percent")) << r.body;
  write("answer.prom", r.body);
  auto check = testlib::run({"sh", "-c", std::string(PROMTOOL_BIN) + " check metrics < " + path("answer.prom")});
  EXPECT_EQ(check.code, 0) << check.out << check.err;

  auto failed = s.probe("target=winhost2&module=wrong");
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(sample(failed.body, "probe_success"), 0.0);
  auto metrics = testlib::httpGet(s.port, "/metrics");
  ASSERT_TRUE(s.logShows("probe of winhost2 for module wrong failed: memory: ")) << s.log();
  for (const std::string& text : {r.body, failed.body, metrics.body, s.log()}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find("not-the-password"), std::string::npos);
  }
}

TEST_F(RemoteProbe, AHostThatDoesNotAnswerFailsWithinTheDeadline) {
  Served s(path("probe.yml"));
  const auto start = std::chrono::steady_clock::now();
  auto r = s.probe("target=silent&module=windows", {"X-Prometheus-Scrape-Timeout-Seconds: 2"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sample(r.body, "probe_success"), 0.0);
  EXPECT_EQ(sample(r.body, R"(velkor_probe_step_success{step="memory"})"), 0.0);
  EXPECT_FALSE(sample(r.body, "windows_os_physical_memory_free_bytes"));
  EXPECT_LT(took, testlib::bound(2s));
  // /metrics is answered while probes wait.
  EXPECT_EQ(testlib::httpGet(s.port, "/metrics", {}, testlib::bound(2s)).status, 200);
}

TEST_F(RemoteProbe, ARefusedLoginIsNotTriedAgainForAWhile) {
  Served s(path("probe.yml"));
  Host& h = host("winhost2");
  auto first = s.probe("target=winhost2&module=wrong");
  EXPECT_EQ(sample(first.body, R"(velkor_probe_step_success{step="memory"})"), 0.0) << first.body;
  const int connections = events(h, "connection\n");
  for (int i = 0; i < 3; ++i) {
    auto again = s.probe("target=winhost2&module=wrong");
    EXPECT_EQ(sample(again.body, "probe_success"), 0.0);
    EXPECT_EQ(sample(again.body, R"(velkor_probe_step_success{step="auth_backoff"})"), 0.0) << again.body;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events(h, "connection\n"), connections);
  // The other module's account is not held back.
  EXPECT_EQ(sample(s.probe("target=winhost2&module=windows").body, "probe_success"), 1.0);
}

TEST_F(RemoteProbe, FiftyScrapesOfTenTargetsAtOnceStayInsideTheBudgets) {
  Served s(path("probe.yml"));
  std::atomic<bool> done{false};
  std::atomic<int> mostRuns{0}, metricsFailed{0};
  std::thread watch([&] {
    while (!done.load()) {
      auto m = testlib::httpGet(s.port, "/metrics", {}, 10s);
      if (m.status != 200) ++metricsFailed;
      auto runs = sample(m.body, R"(velkor_budget_in_use{budget="probe_runs"})");
      if (runs) mostRuns = std::max(mostRuns.load(), static_cast<int>(*runs));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<testlib::HttpReply> replies(50);
  std::vector<std::thread> scrapes;
  for (int i = 0; i < 50; ++i)
    scrapes.emplace_back(
        [&, i] { replies[i] = s.probe("target=t" + std::to_string(i % 10) + ".pool&module=windows"); });
  for (auto& t : scrapes) t.join();
  done = true;
  watch.join();
  int answered = 0, busy = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++answered;
      EXPECT_EQ(sample(r.body, "probe_success"), 1.0) << r.body;
    } else {
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.body, "too many probe requests at once\n");
      ++busy;
    }
  }
  EXPECT_GE(answered, 8);
  EXPECT_EQ(metricsFailed.load(), 0);
  // Eight requests of four figures each at most, inside the agent's budget of probe runs.
  EXPECT_GT(mostRuns.load(), 0) << "the runs were seen";
  EXPECT_LE(mostRuns.load(), 8 * 4);
  auto m = testlib::httpGet(s.port, "/metrics");
  EXPECT_EQ(sample(m.body, R"(velkor_remote_requests_total{module="windows",outcome="success"})").value_or(0) +
                sample(m.body, R"(velkor_remote_requests_total{module="windows",outcome="busy"})").value_or(0),
            50.0);
  EXPECT_EQ(sample(m.body, R"(velkor_remote_requests_total{module="windows",outcome="busy"})").value_or(0), busy);
}

TEST_F(RemoteProbe, AHangupReadsTheFileAgainAndABadOneKeepsTheOld) {
  write("reload.yml", config("windows"));
  Served s(path("reload.yml"));
  write("reload.yml", "modules:\n  windows:\n    user: x\n");
  s.agent->process().signal(SIGHUP);
  ASSERT_TRUE(s.logShows("reload kept the previous probe configuration")) << s.log();
  EXPECT_NE(s.log().find("module windows: password_file: missing"), std::string::npos) << s.log();
  EXPECT_EQ(s.probe("target=winhost&module=windows").status, 200);

  write("reload.yml", config("renamed"));
  s.agent->process().signal(SIGHUP);
  ASSERT_TRUE(s.logShows("probe configuration reloaded")) << s.log();
  EXPECT_EQ(s.probe("target=winhost&module=windows").status, 400);
  EXPECT_EQ(sample(s.probe("target=winhost&module=renamed").body, "probe_success"), 1.0);
}

TEST_F(RemoteProbe, StartRefusals) {
  write("open.pw", kPassword + "\n", 0644);
  std::string text = config("windows");
  text.replace(text.find(path("pw")), path("pw").size(), path("open.pw"));
  write("open.yml", text);
  const std::string port = std::to_string(testlib::freePort());
  auto r = testlib::run({testlib::velkorPath(), "-p", "0", "-metrics-listen", "127.0.0.1:" + port, "-probe-config",
                         path("open.yml")});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("password file " + path("open.pw") + " has mode 0644"), std::string::npos) << r.err;

  auto alone = testlib::run({testlib::velkorPath(), "-probe-config", path("probe.yml")});
  EXPECT_EQ(alone.code, 2);
  EXPECT_NE(alone.err.find("-probe-config needs -metrics-listen"), std::string::npos) << alone.err;

  // Without the option there is no /probe.
  const int p = testlib::freePort();
  testlib::Agent plain({"-metrics-listen", "127.0.0.1:" + std::to_string(p)});
  EXPECT_EQ(testlib::httpGet(p, "/probe?target=winhost&module=windows").status, 404);
}

TEST_F(RemoteProbe, AnEndpointBeyondLoopbackIsWarnedOf) {
  Served wide(path("probe.yml"), "0.0.0.0");
  EXPECT_TRUE(wide.logShows("has no authentication: whoever reaches it")) << wide.log();
  Served local(path("probe.yml"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(local.log().find("has no authentication"), std::string::npos);
}

}  // namespace
