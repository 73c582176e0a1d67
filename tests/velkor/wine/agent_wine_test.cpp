// velkor.exe as its callers meet it, under wine with wmifacts.exe beside it: a gRPC client on
// Linux, wine's real WMI behind the host questions, fake hosts on loopback for the scans, and names
// from the prefix's own hosts file (where c-ares looks on Windows).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "agent.h"
#include "fake_hosts.h"
#include "timing.h"

namespace {

using nlohmann::json;
using StreamScanReq = server::StreamScanReq;
using StreamScanRpy = server::StreamScanRpy;

const std::map<std::string, std::string> kWine = {{"WINEPREFIX", WINE_PREFIX}, {"WINEDEBUG", "-all"}};

// A wine server belongs to the namespace it started in, and makes the sockets of its programs
// there: the one left by an earlier test must go, and so must this test's when it ends.
void stopWineServer() { testlib::run({WINESERVER_BIN, "-k"}, "", kWine); }

// This test's own hosts file in the prefix, and a resolver configuration whose one server does not
// answer, so that a name comes from the hosts file or not at all.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    // The bind mounts below would otherwise land on the machine's own /etc/resolv.conf.
    std::error_code unreadable;  // a parent in another user namespace is not ours to read
    ASSERT_NE(std::filesystem::read_symlink("/proc/self/ns/mnt"),
              std::filesystem::read_symlink("/proc/" + std::to_string(getppid()) + "/ns/mnt", unreadable))
        << "run through ctest: these tests need a mount namespace of their own";
    stopWineServer();
    char dir[] = "/tmp/velkor-wine.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::ofstream(dir_ + "/hosts") << "127.0.80.1 winbox.test\n127.0.80.2 linuxbox.test\n";
    std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    const std::string hosts = std::string(WINE_PREFIX) + "/drive_c/windows/system32/drivers/etc/hosts";
    ASSERT_EQ(access(hosts.c_str(), F_OK), 0) << hosts;
    ASSERT_EQ(mount((dir_ + "/hosts").c_str(), hosts.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount((dir_ + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  }
  void TearDown() override {
    stopWineServer();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// Wine's WMI times, which move between two runs of the probe, out of an error text.
std::string withoutTimes(const std::string& text) {
  static const std::regex time(R"(\d{14}\.\d{6}[+-]\d+)");
  return std::regex_replace(text, time, "<time>");
}

std::unique_ptr<testlib::Agent> startAgent() {
  return std::make_unique<testlib::Agent>(std::vector<std::string>{}, VELKOR_EXE, kWine,
                                          std::vector<std::string>{WINE_BIN});
}

TEST(WineAgent, FreshStatus) {
  auto agent = startAgent();
  auto st = agent->status();
  EXPECT_TRUE(st.healthy());
  EXPECT_EQ(st.agent_host_info_req() + st.agent_host_metrics_req() + st.win_host_info_req() +
                st.win_host_metrics_req() + st.network_scans_req(),
            0);
  EXPECT_EQ(st.running_routines(), 3);
}

// The Windows client against the Windows agent: the host type decides the metric's schema name.
TEST(WineAgent, ClientExeAsksTheWindowsAgent) {
  auto agent = startAgent();
  auto st = testlib::run({WINE_BIN, VELKORCTL_EXE, "-a", agent->address(), "-o", "json", "status"}, "", kWine);
  ASSERT_EQ(st.code, 0) << st.err;
  auto doc = json::parse(st.out);
  EXPECT_EQ(doc["hostType"], "windows");
  EXPECT_EQ(doc["healthy"], true);
  // "memory" is WIN_MEM_METRICS here: the client answers what the probe answers (wine's WMI may fail it).
  auto probe = testlib::run({WINE_BIN, WMIFACTS_EXE, "-m", "WIN_MEM_METRICS"}, "", kWine);
  auto mem = testlib::run({WINE_BIN, VELKORCTL_EXE, "-a", agent->address(), "-o", "ndjson", "metrics", "memory"},
                          "", kWine);
  if (probe.code == 0) {
    ASSERT_EQ(mem.code, 0) << mem.err;
    EXPECT_TRUE(json::parse(mem.out).contains("totalVisibleMemorySize")) << mem.out;
  } else {
    EXPECT_EQ(mem.code, 1);
    EXPECT_EQ(withoutTimes(mem.err), withoutTimes("velkorctl: GetAgentMetrics: " + probe.out + "\n")) << mem.err;
  }
}

TEST(WineAgent, InventoryInTheEnvelopeAndUnwrapped) {
  auto agent = startAgent();
  server::JsonResult local, remote;
  auto ctx = testlib::deadline(120);
  auto s = agent->stub()->GetAgentHostInfo(ctx.get(), {}, &local);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ctx = testlib::deadline(120);
  s = agent->stub()->GetWinHostInfo(ctx.get(), {}, &remote);
  ASSERT_TRUE(s.ok()) << s.error_message();

  auto envelope = json::parse(local.json());
  EXPECT_TRUE(envelope["LinuxStatus"].is_null());
  EXPECT_TRUE(envelope["OsxStatus"].is_null());
  const json& inv = envelope["WinStatus"];
  for (const char* filled : {"bios", "computer", "processors"}) {
    EXPECT_FALSE(inv[filled].is_null()) << filled << ": " << local.json();
  }
  EXPECT_EQ(inv["computer"]["model"], "Wine");
  // What wine's WMI cannot answer is listed, not fatal.
  ASSERT_TRUE(inv["errors"].is_array());
  EXPECT_FALSE(inv["errors"].empty());

  // The same inventory unwrapped, from a second run of the probe: errors perhaps in another order.
  auto doc = json::parse(remote.json());
  for (const char* key : {"bios", "computer", "processors"}) EXPECT_EQ(doc[key], inv[key]) << key;
  auto errors = [](const json& j) {
    std::multiset<std::string> out;
    for (const auto& e : j) out.insert(withoutTimes(e));
    return out;
  };
  EXPECT_EQ(errors(doc["errors"]), errors(inv["errors"]));
}

TEST(WineAgent, EachMetricAnswersWhatTheProbePrints) {
  auto agent = startAgent();
  const std::map<server::MetricTypes, std::string> names = {{server::WIN_LOGICAL_DISKS, "WIN_LOGICAL_DISKS"},
                                                            {server::WIN_CPU_METRICS, "WIN_CPU_METRICS"},
                                                            {server::WIN_MEM_METRICS, "WIN_MEM_METRICS"},
                                                            {server::WIN_LOAD_METRICS, "WIN_LOAD_METRICS"}};
  for (const auto& [type, name] : names) {
    auto probe = testlib::run({WINE_BIN, WMIFACTS_EXE, "-m", name}, "", kWine);
    server::AgentHostMetricsArgs req;
    req.set_metric_type(type);
    server::JsonResult rsp;
    auto ctx = testlib::deadline(120);
    auto s = agent->stub()->GetAgentMetrics(ctx.get(), req, &rsp);
    if (probe.code == 0) {
      ASSERT_TRUE(s.ok()) << name << ": " << s.error_message();
      // Values move between two runs; the document's keys do not.
      auto a = json::parse(rsp.json()), b = json::parse(probe.out);
      EXPECT_EQ(a.type(), b.type()) << name;
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN) << name;
      EXPECT_EQ(withoutTimes(s.error_message()), withoutTimes(probe.out))
          << name << ": the probe run here exited " << probe.code << ", its standard error: " << probe.err;
    }
  }
}

json scores(int w, int i, int s, int l) {
  return json{{"windows", w}, {"ibmi", i}, {"ibmiSecured", s}, {"linux", l}};
}

TEST(WineAgent, OneShotScanFindsHostsWithGuessesAndNames) {
  testlib::FakeHost win("127.0.80.1", {3389, 135});
  testlib::FakeHost lnx("127.0.80.2", {22});
  auto agent = startAgent();
  server::ScanNetworkArgs args;
  args.set_net_cidr("127.0.80.0/29");
  server::JsonResult out;
  auto ctx = testlib::deadline(120);
  auto s = agent->stub()->ScanNetwork(ctx.get(), args, &out);
  ASSERT_TRUE(s.ok()) << s.error_message();
  auto doc = json::parse(out.json());
  EXPECT_TRUE(doc["error"].is_null());
  std::map<std::string, json> byIp;
  for (auto& ip : doc["ips"]) byIp[ip["ip"]] = ip;
  ASSERT_EQ(byIp.size(), 2u) << out.json();
  EXPECT_EQ(byIp["127.0.80.1"]["names"], json::array({"winbox.test."}));
  EXPECT_EQ(byIp["127.0.80.1"]["guessedOs"], scores(100, 0, 0, 0));
  EXPECT_EQ(byIp["127.0.80.2"]["names"], json::array({"linuxbox.test."}));
  EXPECT_EQ(byIp["127.0.80.2"]["guessedOs"], scores(0, 0, 0, 100));
}

StreamScanReq command(server::StreamScanReqCmd c, const std::string& cidr) {
  StreamScanReq r;
  r.set_cmd(c);
  r.mutable_args()->set_net_cidr(cidr);
  return r;
}

std::string ended(const std::string& cidr, const std::string& err) {
  return "{\"cidr\":\"" + cidr + "\",\"error\":" + err + "}";
}

// No route in the test's namespace: every attempt fails at once, and a range this large still
// runs for minutes.
constexpr const char* kLongRange = "10.0.0.0/12";

TEST(WineAgent, StreamStartsTwoRangesAbortsOneAndSeesBothEnds) {
  testlib::FakeHost lnx("127.0.80.2", {22});
  auto agent = startAgent();
  auto stub = agent->stub();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  auto stream = stub->ScanNetworkStream(&ctx);
  ASSERT_TRUE(stream->Write(command(server::START_SCAN, kLongRange)));
  ASSERT_TRUE(stream->Write(command(server::START_SCAN, "127.0.80.0/29")));

  std::vector<std::string> results, ends;
  StreamScanRpy r;
  while (ends.empty() && stream->Read(&r)) {
    (r.sts() == server::SCAN_ENDED ? ends : results).push_back(r.result().json());
  }
  ASSERT_EQ(ends, std::vector<std::string>{ended("127.0.80.0/29", "null")});
  ASSERT_EQ(results.size(), 1u);
  auto host = json::parse(results[0]);
  EXPECT_EQ(host["ip"], "127.0.80.2");
  EXPECT_EQ(host["names"], json::array({"linuxbox.test."}));

  ASSERT_TRUE(stream->Write(command(server::ABORT_SCAN, kLongRange)));
  ASSERT_TRUE(stream->Read(&r));
  EXPECT_EQ(r.sts(), server::SCAN_ENDED);
  EXPECT_EQ(r.result().json(), ended(kLongRange, "{}"));
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST(WineAgent, InterruptStopsAtOnceWhileCallsAndAStreamRun) {
  auto agent = startAgent();
  auto stub = agent->stub();
  grpc::ClientContext streamCtx;
  auto stream = stub->ScanNetworkStream(&streamCtx);
  ASSERT_TRUE(stream->Write(command(server::START_SCAN, kLongRange)));
  auto oneShot = std::async(std::launch::async, [&] {
    server::ScanNetworkArgs args;
    args.set_net_cidr(kLongRange);
    server::JsonResult out;
    auto ctx = testlib::deadline(60);
    return stub->ScanNetwork(ctx.get(), args, &out);
  });
  // The stream is counted once it runs; the one-shot scan, started beside it, runs for minutes.
  for (int i = 0; i < 200 && agent->status().network_scans_req() < 1; ++i) usleep(50'000);
  ASSERT_EQ(agent->status().network_scans_req(), 1);
  usleep(500'000);

  // The process's end is what counts: the wine server that its wine started holds its output open
  // for a few seconds more.
  auto& proc = agent->process();
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + testlib::bound(std::chrono::seconds(2));
  proc.signal(SIGINT);
  // When the agent logged its stop, to tell its own part from wine's in a failure.
  std::optional<std::chrono::steady_clock::duration> logged;
  while (proc.running() && std::chrono::steady_clock::now() < limit) {
    if (!logged && proc.out().find("velkor server stopped") != std::string::npos) {
      logged = std::chrono::steady_clock::now() - start;
    }
    usleep(5'000);
  }
  EXPECT_FALSE(proc.running())
      << "still running 2 s after the interrupt; the stop logged after "
      << (logged ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*logged).count()) + " ms"
                 : "never");
  EXPECT_EQ(proc.wait(std::chrono::seconds(30)), 0) << proc.err();
  EXPECT_NE(proc.out().find("velkor server stopped"), std::string::npos) << proc.out();
  // Cut off, not finished.
  EXPECT_EQ(oneShot.get().error_code(), grpc::StatusCode::UNAVAILABLE);
}

// A wine program run to its end. Its output goes through a file: a wine server or service manager
// that it happens to start lives on with whatever it inherited, and a pipe would not end.
testlib::RunResult wine(std::vector<std::string> args) {
  char path[] = "/tmp/velkor-wine-out.XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  args.insert(args.begin(), {"sh", "-c", "\"$0\" \"$@\" > '" + std::string(path) + "' 2>&1 < /dev/null", WINE_BIN});
  auto r = testlib::run(args, "", kWine);
  std::ifstream in(path);
  r.out.assign(std::istreambuf_iterator<char>(in), {});
  unlink(path);
  return r;
}

// A run from the console is no service. The first run boots the wine server, whose service manager
// is then starting its own services; the second meets a session that has booted, where asking for
// the service dispatcher would wait for the manager's control pipe (10 s).
TEST(WineAgent, AProbeConfigurationIsNotAvailableInThisBuild) {
  for (const char* run : {"first", "second"}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = wine({VELKOR_EXE, "-metrics-listen", "127.0.0.1:0", "-probe-config", "probe.yml"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 2) << run << ": " << r.out;
    EXPECT_EQ(r.out.rfind("ERROR: ", 0), 0u) << run << ": " << r.out;
    EXPECT_NE(r.out.find(" -probe-config: not available in this build"), std::string::npos) << run << ": " << r.out;
    if (std::string_view(run) == "second") {
      EXPECT_LT(took, testlib::bound(std::chrono::seconds(5)));
    }
  }
}

// The service manager's view of a service, from `sc query`: its state and exit codes.
struct ServiceState {
  std::string state;  // "RUNNING", "STOPPED", ...
  long long win32Exit = -1, serviceExit = -1;
};

ServiceState query(const std::string& name) {
  auto r = wine({"sc", "query", name});
  ServiceState s;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(STATE\s*:\s*\d+\s+(\w+))"))) s.state = m[1];
  if (std::regex_search(r.out, m, std::regex(R"(WIN32_EXIT_CODE\s*:\s*(\d+))"))) s.win32Exit = std::stoll(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(SERVICE_EXIT_CODE\s*:\s*(\d+))"))) s.serviceExit = std::stoll(m[1]);
  return s;
}

ServiceState waitFor(const std::string& name, const std::string& state) {
  ServiceState s;
  for (int i = 0; i < 120; ++i) {
    s = query(name);
    if (s.state == state) break;
    usleep(250'000);
  }
  return s;
}

// The agent's path as wine names it (the root of the Linux file system is drive Z:).
std::string windowsPath(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return "Z:" + path;
}

// Wine's service manager hosts the service; wine keeps it only while a program of the session runs,
// so a console waits on its input for the whole test. Wine's event log writes each event to its
// debug channel "eventlog", which the console's error stream carries (the service manager and
// the service inherit it).
class WineService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = kWine;
    env["WINEDEBUG"] = "-all,+eventlog";
    // The session's first program starts its service manager, which thereby writes where the
    // session does: it removes a service left by an earlier run, then the console holds the session.
    session_ = std::make_unique<testlib::Child>(
        std::vector<std::string>{"sh", "-c",
                                 "\"$0\" sc delete velkor > /dev/null; echo ready; "
                                 "sleep 120 2> /dev/null | exec \"$0\" cmd",
                                 WINE_BIN},
        env);
    ASSERT_TRUE(session_->waitForOutput("ready", std::chrono::seconds(120)));
  }
  void TearDown() override {
    wine({"sc", "delete", kName});
    stopWineServer();
  }
  void create(int port) {
    auto r = wine({"sc", "create", kName, "binPath=", windowsPath(VELKOR_EXE) + " -p " + std::to_string(port)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  // The event log's lines so far, as "<level>:<text>".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    const std::string err = session_->err();
    static const std::regex line(R"((\w+):eventlog:ReportEventW L"([^"]*)\")");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1].str() + ":" + (*it)[2].str());
    return out;
  }

  static constexpr const char* kName = "velkor";
  std::unique_ptr<testlib::Child> session_;
};

TEST_F(WineService, StartsServesAndStopsInOrder) {
  const int port = testlib::freePort();
  create(port);
  ASSERT_EQ(wine({"sc", "start", kName}).code, 0);
  ASSERT_EQ(waitFor(kName, "RUNNING").state, "RUNNING");

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  server::ServerStatus st;
  auto ctx = testlib::deadline(30);
  auto s = server::Velkor::NewStub(channel)->GetServerStatus(ctx.get(), {}, &st);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(st.healthy());

  ASSERT_EQ(wine({"sc", "stop", kName}).code, 0);
  auto stopped = waitFor(kName, "STOPPED");
  EXPECT_EQ(stopped.state, "STOPPED");
  EXPECT_EQ(stopped.win32Exit, 0);
  // Information lines, in order, and nothing on a console.
  for (int i = 0; i < 40 && events().size() < 3; ++i) usleep(100'000);
  auto lines = events();
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "trace:velkor server started");
  EXPECT_EQ(lines[1].rfind("trace:budgets: probes 0/16384 in flight", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "trace:velkor server stopped");
}

TEST_F(WineService, AFailureToListenIsTheServicesExitCode) {
  const int port = testlib::freePort();
  const int holder = testlib::listenOn("127.0.0.1", static_cast<uint16_t>(port));
  create(port);
  wine({"sc", "start", kName});
  auto stopped = waitFor(kName, "STOPPED");
  close(holder);
  EXPECT_EQ(stopped.state, "STOPPED");
  EXPECT_EQ(stopped.win32Exit, 1066);            // ERROR_SERVICE_SPECIFIC_ERROR
  EXPECT_EQ(stopped.serviceExit, 4294967295LL);  // the agent's -1
  for (int i = 0; i < 40 && events().empty(); ++i) usleep(100'000);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].rfind("err:failed to listen: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: ", 0), 0u)
      << ev[0];
}

}  // namespace
