// The questions about Windows hosts, GetWinHostInfo and GetWinHostMetrics, as callers see them: with
// the Windows probe built for this system (which has no WMI) beside the agent, and with stub probes
// beside a copy of the agent. The agent's own Linux host: ownhost_test.cpp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "agent.h"
#include "scrape.h"
#include "timing.h"

namespace {

using testlib::StubbedAgent;

grpc::Status winMetrics(const testlib::Agent& a, int type, const std::string& host, const std::string& user,
                        const std::string& pwd, std::string* json, int seconds = 30) {
  server::WinHostMetricsArgs req;
  req.set_metric_type(static_cast<server::MetricTypes>(type));
  req.set_address(host);
  req.set_user(user);
  req.set_password(pwd);
  server::JsonResult rsp;
  auto ctx = testlib::deadline(seconds);
  auto s = a.stub()->GetWinHostMetrics(ctx.get(), req, &rsp);
  *json = rsp.json();
  return s;
}

grpc::Status winInfo(const testlib::Agent& a, const std::string& host, std::string* json) {
  server::WinHostInfoArgs req;
  req.set_address(host);
  server::JsonResult rsp;
  auto ctx = testlib::deadline(30);
  auto s = a.stub()->GetWinHostInfo(ctx.get(), req, &rsp);
  *json = rsp.json();
  return s;
}

const std::string kNullSections =
    R"("os":null,"bios":null,"computer":null,"processors":null,"shares":null,"logicalDisks":null,)"
    R"("diskDrives":null,"diskPartitions":null,"ethernetAdapters":null,"networkProfiles":null,)";

// The nine step names, each with the same error text, in any order.
void expectNineStepErrors(const std::string& doc, const std::string& text) {
  for (const char* step : {"retrieveOsInfo", "retrieveBiosInfo", "retrieveComputerInfo", "retrieveProcInfo",
                           "retrieveShareInfo", "RetrieveLogicalDisksInfo", "retrieveDiskDrivesInfo",
                           "retrieveDiskPartitionsInfo", "retrieveEthernetAdapters"}) {
    std::string quoted = "\"";
    quoted.append(step).append(": ").append(text).append("\"");
    EXPECT_NE(doc.find(quoted), std::string::npos) << step << " in " << doc;
  }
}

TEST(HostQuestions, WithTheProbeOfASystemWithoutWmi) {
  testlib::Agent agent;
  std::string json;
  auto s = winMetrics(agent, server::WIN_CPU_METRICS, "", "", "", &json);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "error collecting metrics: WMI is not available on this system");

  // A host without user and password: the probe refuses the connection arguments.
  s = winMetrics(agent, server::WIN_MEM_METRICS, "winhost", "", "", &json);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "error collecting metrics: invalid connection arguments");

  s = winInfo(agent, "winhost", &json);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(json.rfind("{" + kNullSections + "\"errors\":[", 0), 0u) << json;
  EXPECT_EQ(json.back(), '\n');
  expectNineStepErrors(json, "invalid connection arguments");

  // All three empty: the inventory of this machine, as the Windows probe printed it, not wrapped.
  s = winInfo(agent, "", &json);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(json.rfind("{" + kNullSections + "\"errors\":[", 0), 0u) << json;
  EXPECT_EQ(json.back(), '\n');
  expectNineStepErrors(json, "WMI is not available on this system");
}

TEST(HostQuestions, UnsupportedMetricTypes) {
  testlib::Agent agent;
  // A Windows host measures the WIN_ kinds only; the agent's own Linux host the LNX_ kinds only.
  struct Case {
    int type;
    std::string text;
    bool windowsKind, linuxKind;
  };
  for (const Case& c : std::vector<Case>{{server::LNX_MEM_METRICS, "LNX_MEM_METRICS", false, true},
                                         {server::LNX_CPU_METRICS, "LNX_CPU_METRICS", false, true},
                                         {server::WIN_CPU_METRICS, "WIN_CPU_METRICS", true, false},
                                         {server::WIN_LOAD_METRICS, "WIN_LOAD_METRICS", true, false},
                                         {9, "9", false, false},
                                         {-1, "-1", false, false}}) {
    std::string json;
    if (!c.windowsKind) {
      auto s = winMetrics(agent, c.type, "h", "u", "p", &json);
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(s.error_message(), "metric type not supported: " + c.text + " for host type: windows");
    }
    if (!c.linuxKind) {
      auto s = agent.agentMetrics(c.type, 0, &json);
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(s.error_message(), "metric type not supported: " + c.text + " for host type: linux");
    }
  }
  auto st = agent.status();
  EXPECT_EQ(st.agent_host_metrics_req(), 0);
  EXPECT_EQ(st.win_host_metrics_req(), 0);
}

TEST(HostQuestions, DocumentsPassUnchangedAndSizesSurvive) {
  // A healthy inventory with a drive over 4 GiB and times with offsets.
  const std::string inventory =
      R"({"os":null,"bios":{"manufacturer":"Acme \u003cBIOS\u003e","sMBIOSBIOSVersion":"1.2"},"computer":null,)"
      R"("processors":[],"shares":null,"logicalDisks":null,"diskDrives":[{"caption":"disk","description":"d",)"
      R"("interfaceType":"SCSI","name":"\\\\.\\PHYSICALDRIVE0","partitions":2,"size":18446744073709551615,)"
      R"("status":"OK"}],"diskPartitions":null,"ethernetAdapters":[{"adapterType":"Ethernet 802.3",)"
      R"("description":"nic","mACAddress":"00:11:22:33:44:55","manufacturer":"m",)"
      R"("timeOfLastReset":"2024-01-02T08:15:30.5+01:00","ips":[],"dnsHostName":"h","dnsDomain":""}],)"
      R"("networkProfiles":null,"errors":[]})";
  // The stub reads the document from its own folder, only when a call runs it.
  StubbedAgent stub(
      "case \"$2\" in WIN_RETRIEVE_HOST_INFO) cat \"$(dirname \"$0\")/inventory.json\";; "
      "*) echo '{\"percentProcessorTime\":7}';; esac\n");
  std::ofstream(stub.dir() + "/inventory.json") << inventory << "\n";
  std::string json;
  ASSERT_TRUE(winInfo(stub.agent(), "", &json).ok());
  EXPECT_EQ(json, inventory + "\n");
  ASSERT_TRUE(winMetrics(stub.agent(), server::WIN_CPU_METRICS, "", "", "", &json).ok());
  EXPECT_EQ(json, "{\"percentProcessorTime\":7}\n");
}

TEST(HostQuestions, ThePasswordTravelsOnStandardInput) {
  // The stub prints its arguments one per line, then what it read on standard input.
  StubbedAgent stub("for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '|'; cat\n");
  std::string json;
  const std::string pwd = "p w\"-x 'y";
  ASSERT_TRUE(winMetrics(stub.agent(), server::WIN_LOAD_METRICS, "host one", "DOM\\user", pwd, &json).ok());
  EXPECT_EQ(json, "[-m][WIN_LOAD_METRICS][-h][host one][-u][DOM\\user][-p][-]|" + pwd + "\n");
  // An empty password is an empty argument, and nothing comes on standard input.
  ASSERT_TRUE(winMetrics(stub.agent(), server::WIN_LOGICAL_DISKS, "", "", "", &json).ok());
  EXPECT_EQ(json, "[-m][WIN_LOGICAL_DISKS][-h][][-u][][-p][]|");
}

TEST(HostQuestions, ValuesTheProbeCannotReceiveExactlyFailAtOnce) {
  // The stub leaves a mark when it runs, and prints the length of the host and what came on input.
  StubbedAgent stub("touch \"$(dirname \"$0\")/ran\"; printf '%s|' \"${#4}\"; cat\n");
  const std::string mark = stub.dir() + "/ran";
  const size_t most = 32 * static_cast<size_t>(sysconf(_SC_PAGESIZE)) - 1;
  using namespace std::string_literals;
  struct Case {
    std::string host, user, message;
  };
  for (const Case& c : std::vector<Case>{
           {"adm\0in"s, "u", "invalid address: it contains a NUL character"},
           {"h", "adm\0in"s, "invalid user: it contains a NUL character"},
           {std::string(200 * 1024, 'a'), "u", "invalid address: 204800 bytes, more than " + std::to_string(most)},
           {"h", std::string(most + 1, 'u'),
            "invalid user: " + std::to_string(most + 1) + " bytes, more than " + std::to_string(most)}}) {
    std::string json;
    auto s = winMetrics(stub.agent(), server::WIN_CPU_METRICS, c.host, c.user, "p", &json);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), c.message);
    server::WinHostInfoArgs req;
    req.set_address(c.host);
    req.set_user(c.user);
    server::JsonResult rsp;
    auto ctx = testlib::deadline(30);
    s = stub.agent().stub()->GetWinHostInfo(ctx.get(), req, &rsp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(mark));

  // The longest value the system passes arrives whole, and a NUL in the password passes as it is.
  std::string json;
  const std::string pwd = "pa\0ss"s;
  auto s = winMetrics(stub.agent(), server::WIN_CPU_METRICS, std::string(most, 'h'), "u", pwd, &json);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(json, std::to_string(most) + "|" + pwd + "\n");
  EXPECT_TRUE(std::filesystem::exists(mark));
}

TEST(HostQuestions, AProbeThatCannotStartKeepsTheTextAndLogsTheCause) {
  StubbedAgent stub("echo '{}'\n");
  std::filesystem::permissions(stub.dir() + "/wmifacts",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string json;
  auto s = winMetrics(stub.agent(), server::WIN_CPU_METRICS, "h", "u", "p", &json);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "wmi query timeout");
  const std::string err = stub.agent().process().err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex("ERROR: [0-9/: ]+probe not started: fork/exec " + stub.dir() + "/wmifacts: Permission denied\n")))
      << err;
}

TEST(HostQuestions, CountersFollowTheCallsAndAGivingUpCallerDoesNotStopTheProbe) {
  StubbedAgent stub("sleep 2; echo '{\"load\":1,\"cpuBound\":false}'\n");
  auto& agent = stub.agent();
  auto pending = std::async(std::launch::async, [&] {
    std::string json;
    return winMetrics(agent, server::WIN_LOAD_METRICS, "h", "u", "p", &json);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto st = agent.status();
  EXPECT_EQ(st.win_host_metrics_req(), 1);
  EXPECT_EQ(
      st.agent_host_metrics_req() + st.agent_host_info_req() + st.win_host_info_req() + st.network_scans_req(), 0);
  EXPECT_TRUE(pending.get().ok());
  EXPECT_EQ(agent.status().win_host_metrics_req(), 0);

  // A caller that gives up sees its deadline at once; the call counts until the probe ends.
  std::string json;
  auto t0 = std::chrono::steady_clock::now();
  auto s = winMetrics(agent, server::WIN_LOAD_METRICS, "h", "u", "p", &json, 1);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0,
            std::chrono::seconds(1) + testlib::bound(std::chrono::milliseconds(800)));
  EXPECT_EQ(agent.status().win_host_metrics_req(), 1);
  // The probe's two seconds, then the call no longer counts.
  auto until = t0 + std::chrono::seconds(2) + testlib::bound(std::chrono::seconds(1));
  while (agent.status().win_host_metrics_req() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(agent.status().win_host_metrics_req(), 0);
}

// Two counts of one call: GetServerStatus counts an operation until it returns, the endpoint a call
// until it is answered. A cancelled question is answered at once while its probe runs on.
TEST(HostQuestions, ACancelledQuestionCountsForTheStatusUntilItsProbeEndsButNotForTheEndpoint) {
  const int metrics = testlib::freePort();
  // The probe answers once the file "go" appears beside it.
  StubbedAgent stub("d=$(dirname \"$0\"); while [ ! -e \"$d/go\" ]; do sleep 0.02; done; echo '{}'\n", {},
                    testlib::metricsArgs(metrics));
  auto& agent = stub.agent();
  const std::string inProgress = R"(velkor_calls_in_progress{method="GetWinHostMetrics"})";
  const std::string cancelled = R"(velkor_calls_total{method="GetWinHostMetrics",code="CANCELLED"})";
  auto waitUntil = [](auto done) {
    for (auto end = std::chrono::steady_clock::now() + testlib::bound(std::chrono::seconds(3));
         !done() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };

  auto ctx = testlib::deadline(60);
  auto pending = std::async(std::launch::async, [&] {
    server::WinHostMetricsArgs req;
    req.set_metric_type(server::WIN_LOAD_METRICS);
    req.set_address("h");
    server::JsonResult rsp;
    return agent.stub()->GetWinHostMetrics(ctx.get(), req, &rsp);
  });
  waitUntil([&] { return agent.status().win_host_metrics_req() == 1; });
  ASSERT_EQ(agent.status().win_host_metrics_req(), 1);
  EXPECT_EQ(testlib::sample(testlib::scrape(metrics), inProgress), 1);

  ctx->TryCancel();
  EXPECT_EQ(pending.get().error_code(), grpc::StatusCode::CANCELLED);
  waitUntil([&] { return testlib::sample(testlib::scrape(metrics), cancelled) == 1.0; });
  const std::string text = testlib::scrape(metrics);
  EXPECT_EQ(testlib::sample(text, cancelled), 1);
  EXPECT_EQ(testlib::sample(text, inProgress), 0);
  EXPECT_EQ(agent.status().win_host_metrics_req(), 1);

  std::ofstream(stub.dir() + "/go") << "";
  waitUntil([&] { return agent.status().win_host_metrics_req() == 0; });
  EXPECT_EQ(agent.status().win_host_metrics_req(), 0);
  EXPECT_EQ(testlib::sample(testlib::scrape(metrics), inProgress), 0);
}

}  // namespace

namespace {

TEST(HostQuestions, InterruptWithCallsInFlightStopsAtOnce) {
  StubbedAgent stub("sleep 5; echo '{}'\n");
  auto& agent = stub.agent();
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < 100; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      std::string json;
      return winMetrics(agent, server::WIN_CPU_METRICS, "h", "u", "p", &json);
    }));
  }
  auto until = std::chrono::steady_clock::now() + testlib::bound(std::chrono::seconds(3));
  while (agent.status().win_host_metrics_req() < 100 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(agent.status().win_host_metrics_req(), 100);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.interrupt(testlib::bound(std::chrono::seconds(1))), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testlib::bound(std::chrono::seconds(1)));
  EXPECT_NE(agent.process().out().find("velkor server stopped\n"), std::string::npos);
  for (auto& c : calls) {
    auto s = c.get();
    EXPECT_FALSE(s.ok());
  }
}

}  // namespace
