// velkorctl as a user runs it: against a real agent in the test's private network namespace, with
// fake hosts on 127.x addresses and a hosts file of the test's own; every command and format, the
// exit codes of each kind of failure, TLS, passwords, and Ctrl+C during a scan.

#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "agent.h"
#include "fake_hosts.h"
#include "pki.h"
#include "process.h"
#include "resolver_env.h"
#include "timing.h"

namespace {

using Json = nlohmann::ordered_json;
using testlib::Agent;
using testlib::run;

const std::string kCtl = VELKORCTL_BIN;

// Names come from the test's hosts file alone: the resolver's one server does not answer.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    resolver_ = std::make_unique<scantest::ResolverEnv>("127.0.0.1 localhost\n127.1.0.5 linuxbox.test\n",
                                                        "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  }
  void TearDown() override { resolver_.reset(); }

 private:
  std::unique_ptr<scantest::ResolverEnv> resolver_;
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

testlib::RunResult ctl(const std::string& address, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), {kCtl, "-a", address});
  return run(args, input);
}

std::vector<std::string> lines(const std::string& text, const std::string& end = "\n") {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t next; (next = text.find(end, at)) != std::string::npos; at = next + end.size())
    out.push_back(text.substr(at, next - at));
  EXPECT_EQ(at, text.size()) << "the last line has no line end";
  return out;
}

std::vector<std::string> keysOf(const Json& doc) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

// Two hosts that answer: a Linux one with a name, a Windows one without.
struct Hosts {
  testlib::FakeHost linux{"127.1.0.5", {22}};
  testlib::FakeHost windows{"127.1.0.9", {3389, 135}};
};

TEST(Status, EachFormatCarriesTheAgentsFields) {
  Agent agent;
  auto json = ctl(agent.address(), {"-o", "json", "status"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = Json::parse(json.out);
  const std::vector<std::string> keys = {"healthy",           "agentHostInfoReq", "agentHostMetricsReq",
                                         "winHostMetricsReq", "winHostInfoReq",   "networkScansReq",
                                         "runningRoutines",   "hostType"};
  EXPECT_EQ(keysOf(doc), keys);
  EXPECT_EQ(doc["healthy"], true);
  EXPECT_EQ(doc["runningRoutines"], 3);
  EXPECT_EQ(doc["hostType"], "linux");
  EXPECT_NE(json.out.find("\n  \"healthy\": true,\n"), std::string::npos) << "pretty-printed: " << json.out;

  // The task of the call before may not have ended yet when the next one is counted.
  auto withoutTasks = [](Json d) {
    d["runningRoutines"] = nullptr;
    return d;
  };
  // Without a terminal the default is json.
  auto plain = ctl(agent.address(), {"status"});
  EXPECT_EQ(withoutTasks(Json::parse(plain.out)), withoutTasks(doc));

  auto nd = ctl(agent.address(), {"-o", "ndjson", "status"});
  ASSERT_EQ(lines(nd.out).size(), 1u) << nd.out;
  EXPECT_EQ(withoutTasks(Json::parse(nd.out)), withoutTasks(doc));

  auto table = ctl(agent.address(), {"-o", "table", "status"});
  ASSERT_EQ(table.code, 0);
  auto rows = lines(table.out);
  ASSERT_EQ(rows.size(), keys.size()) << table.out;
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(rows[i].rfind(keys[i] + " ", 0), 0u) << rows[i];
  EXPECT_NE(table.out.find("hostType             linux\n"), std::string::npos) << table.out;
}

TEST(HostInfo, JsonIsTheAgentsOwnDocument) {
  Agent agent;
  Json own = Json::parse(agent.agentInfo());
  auto r = ctl(agent.address(), {"-o", "json", "host-info"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json doc = Json::parse(r.out);
  // The figures that move between two runs of the probe aside, the same keys in the same order.
  for (auto* d : {&doc, &own}) {
    (*d)["LinuxStatus"]["os"].erase("uptime");
    (*d)["LinuxStatus"]["os"].erase("procs");
  }
  EXPECT_EQ(doc["LinuxStatus"]["os"], own["LinuxStatus"]["os"]);
  EXPECT_EQ(keysOf(doc["LinuxStatus"]), keysOf(own["LinuxStatus"]));

  auto table = ctl(agent.address(), {"-o", "table", "host-info"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("== LinuxStatus.os ==\nhostname "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("== LinuxStatus.processors ==\n"), std::string::npos) << table.out;
}

TEST(Metrics, ShortNamesTakeTheAgentsHostType) {
  Agent agent;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {{"metrics", "memory"},
       {"totalMemorySize", "freeMemorySize", "availableMemorySize", "swapMemorySize", "swapMemoryFreeSize"}},
      {{"metrics", "LNX_MEM_METRICS"},
       {"totalMemorySize", "freeMemorySize", "availableMemorySize", "swapMemorySize", "swapMemoryFreeSize"}},
      {{"metrics", "cpu", "--interval", "100ms"}, {"percentProcessorTime"}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"-o", "ndjson"});
    auto r = ctl(agent.address(), args);
    ASSERT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(keysOf(Json::parse(r.out)), c.keys) << c.args[1];
  }
  auto other = ctl(agent.address(), {"metrics", "WIN_CPU_METRICS"});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err,
            "velkorctl: GetAgentMetrics: metric type not supported: WIN_CPU_METRICS for host type: linux\n");
}

// A gRPC server of the test's own: an agent of before the host type, whose health is NOT_SERVING.
class OldAgent : public server::Velkor::Service {
 public:
  OldAgent() {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
    server_->GetHealthCheckService()->SetServingStatus("server.Velkor", false);
  }
  ~OldAgent() override { server_->Shutdown(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  grpc::Status GetServerStatus(grpc::ServerContext*, const server::ServerStatusArgs*,
                               server::ServerStatus* st) override {
    st->set_healthy(true);
    return grpc::Status::OK;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A gRPC server of the test's own that streams what a newer agent sends: for the range started,
// progress notices (status 2) counting up to 10 addresses, one host, then the range's end.
class NoticeAgent : public server::Velkor::Service {
 public:
  NoticeAgent() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~NoticeAgent() override { server_->Shutdown(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  grpc::Status ScanNetworkStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<server::StreamScanRpy, server::StreamScanReq>* stream) override {
    server::StreamScanReq req;
    if (!stream->Read(&req)) return grpc::Status::OK;
    const std::string cidr = req.args().net_cidr();
    auto send = [&](int sts, const std::string& json) {
      server::StreamScanRpy r;
      r.set_sts(static_cast<server::StreamScanRpyStatus>(sts));
      r.mutable_result()->set_json(json);
      return stream->Write(r);
    };
    for (int probed = 1; probed <= 10; ++probed) {
      if (probed == 2) send(server::SCAN_RESULT, kHost);
      send(2, "{\"cidr\":\"" + cidr + "\",\"probed\":" + std::to_string(probed) +
                  ",\"total\":10,\"found\":1,"
                  "\"elapsedMs\":" +
                  std::to_string(probed * 1000) + "}");
      usleep(300'000);
    }
    send(server::SCAN_ENDED, "{\"cidr\":\"" + cidr + "\",\"error\":null}");
    while (stream->Read(&req)) {
    }
    return grpc::Status::OK;
  }
  static constexpr const char* kHost =
      R"({"ip":"10.5.0.7","names":[],"guessedOs":{"windows":0,"ibmi":0,"ibmiSecured":0,"linux":100}})";

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST(Health, ServingNotServingAndUnknown) {
  Agent agent;
  auto ok = ctl(agent.address(), {"health"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(Json::parse(ok.out), Json::parse(R"({"status":"SERVING"})"));
  auto named = ctl(agent.address(), {"-o", "table", "health", "server.Velkor"});
  EXPECT_EQ(named.code, 0);
  EXPECT_EQ(named.out, "SERVING\n");
  auto unknown = ctl(agent.address(), {"health", "no.Such"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "velkorctl: health: the agent does not know the service \"no.Such\" (NOT_FOUND)\n");

  OldAgent old;
  auto down = ctl(old.address(), {"health", "server.Velkor"});
  EXPECT_EQ(down.code, 1) << down.err;
  EXPECT_EQ(Json::parse(down.out), Json::parse(R"({"status":"NOT_SERVING"})"));
}

TEST(Metrics, ShortNamesAreRefusedByAnAgentThatDoesNotSayItsHostType) {
  OldAgent old;
  auto r = ctl(old.address(), {"metrics", "cpu"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "velkorctl: the agent does not say its host type, so cpu has no schema name: give one, such as "
            "LNX_CPU_METRICS or WIN_CPU_METRICS\n");
}

TEST(Scan, EachFormatHoldsTheHostsAndTheEnds) {
  Hosts hosts;
  Agent agent;
  const std::vector<std::string> scan = {"scan", "127.1.0.0/28", "10.0.0.0/33", "--port-timeout", "500ms"};
  auto with = [&](const std::string& format) {
    auto args = scan;
    args.insert(args.begin(), {"-o", format});
    return ctl(agent.address(), args);
  };

  // json: one array of every document in arrival order, the rejected range's end among them.
  auto json = with("json");
  EXPECT_EQ(json.code, 1) << "a rejected range: " << json.err;
  EXPECT_EQ(json.err, "velkorctl: scan 10.0.0.0/33: invalid CIDR address: 10.0.0.0/33\n");
  auto docs = Json::parse(json.out);
  ASSERT_TRUE(docs.is_array()) << json.out;
  std::map<std::string, Json> found;
  std::vector<Json> ends;
  for (const auto& d : docs) {
    if (d.contains("ip")) found[d["ip"]] = d;
    else ends.push_back(d);
  }
  ASSERT_EQ(found.size(), 2u) << json.out;
  EXPECT_EQ(found["127.1.0.5"],
            Json::parse(R"({"ip":"127.1.0.5","names":["linuxbox.test."],"guessedOs":{"windows":0,"ibmi":0,)"
                        R"("ibmiSecured":0,"linux":100}})"));
  EXPECT_EQ(found["127.1.0.9"]["guessedOs"]["windows"], 100);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(docs.back(), ends.back()) << "an end closes the stream's documents";
  std::set<std::string> ended;
  for (const auto& e : ends) ended.insert(e.dump());
  EXPECT_EQ(ended, (std::set<std::string>{R"({"cidr":"127.1.0.0/28","error":null})",
                                          R"({"cidr":"10.0.0.0/33","error":{"Type":"CIDR address",)"
                                          R"("Text":"10.0.0.0/33"}})"}));

  // ndjson: the same documents, one per line, compact as the agent sent them.
  auto nd = with("ndjson");
  EXPECT_EQ(nd.code, 1);
  std::set<std::string> ndDocs, jsonDocs;
  for (const auto& l : lines(nd.out)) {
    EXPECT_EQ(Json::parse(l).dump(), l);
    ndDocs.insert(l);
  }
  for (const auto& d : docs) jsonDocs.insert(d.dump());
  EXPECT_EQ(ndDocs, jsonDocs);

  // csv: the header, then one row per host, CRLF line ends.
  auto csv = with("csv");
  EXPECT_EQ(csv.code, 1);
  auto rows = lines(csv.out, "\r\n");
  ASSERT_EQ(rows.size(), 3u) << csv.out;
  EXPECT_EQ(rows[0], "range,ip,names,os,score,open_ports");
  std::set<std::string> csvRows(rows.begin() + 1, rows.end());
  EXPECT_EQ(csvRows, (std::set<std::string>{"127.1.0.0/28,127.1.0.5,linuxbox.test.,linux,100,",
                                            "127.1.0.0/28,127.1.0.9,,windows,100,"}));

  // table: the hosts in address order under their columns, then each range's end.
  auto table = with("table");
  EXPECT_EQ(table.code, 1);
  EXPECT_EQ(table.out,
            "RANGE         IP         NAMES           OS       SCORE  OPEN PORTS\n"
            "127.1.0.0/28  127.1.0.5  linuxbox.test.  linux    100    -\n"
            "127.1.0.0/28  127.1.0.9  -               windows  100    -\n"
            "\n"
            "RANGE         HOSTS  END\n"
            "10.0.0.0/33   0      invalid CIDR address: 10.0.0.0/33\n"
            "127.1.0.0/28  2      done\n");
}

TEST(Scan, SuccessIsExitZeroAndOptionsReachTheAgent) {
  Hosts hosts;
  Agent agent;
  // 2 µs per connection finds nothing on a live host: the time-out was sent as given.
  auto fast = ctl(agent.address(), {"-o", "csv", "scan", "127.1.0.5/32", "--port-timeout", "2us"});
  EXPECT_EQ(fast.code, 0) << fast.err;
  EXPECT_EQ(fast.out, "range,ip,names,os,score,open_ports\r\n");
  auto r = ctl(agent.address(), {"-o", "ndjson", "scan", "127.1.0.5/32", "--parallel", "1", "--timeout", "1m"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines(r.out).size(), 2u) << r.out;
}

TEST(Scan, ExtraPortsExclusionsAndARateReachTheAgent) {
  Hosts hosts;
  testlib::FakeHost printer{"127.1.0.6", {9100}};
  Agent agent;
  auto r = ctl(agent.address(), {"-o", "csv", "scan", "127.1.0.0/28", "--extra-ports", "9100,3389", "--exclude",
                                 "127.1.0.5,127.1.0.12/30", "--rate", "2000", "--port-timeout", "500ms"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = lines(r.out, "\r\n");
  std::set<std::string> got(rows.begin() + 1, rows.end());
  // The excluded Linux host is not there; the printer answered on an extra port only.
  EXPECT_EQ(got, (std::set<std::string>{"127.1.0.0/28,127.1.0.6,,-,0,9100",
                                        "127.1.0.0/28,127.1.0.9,,windows,100,135 3389"}));

  // The agent's refusal of a value is the range's end.
  auto bad = ctl(agent.address(), {"-o", "ndjson", "scan", "127.1.0.0/28", "--exclude", "10.0.0.300"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "velkorctl: scan 127.1.0.0/28: invalid exclusion: 10.0.0.300\n");
  EXPECT_EQ(bad.out, R"({"cidr":"127.1.0.0/28","error":{"Type":"exclusion","Text":"10.0.0.300"}})"
                     "\n");
}

TEST(ExitCodes, EachKindOfFailure) {
  const std::string nobody = "127.0.0.1:" + std::to_string(testlib::freePort());
  // Connections to this one vanish: no refusal, no answer.
  const int dropped = testlib::freePort();
  ASSERT_TRUE(testlib::dropTcp("127.0.0.1", static_cast<uint16_t>(dropped)));
  const std::string silent = "127.0.0.1:" + std::to_string(dropped);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errStart;
  };
  const Case cases[] = {
      {{"-a", nobody, "status"}, 3, "velkorctl: cannot reach the agent at " + nobody + ": connection refused\n"},
      {{"-a", nobody, "scan", "10.0.0.0/30"}, 3, "velkorctl: cannot reach the agent at " + nobody},
      // The namespace has no route beyond loopback.
      {{"-a", "10.99.0.1:50051", "status"},
       3,
       "velkorctl: cannot reach the agent at 10.99.0.1:50051: no route to host\n"},
      {{"-a", silent, "--timeout", "300ms", "status"},
       3,
       "velkorctl: cannot reach the agent at " + silent + ": timed out\n"},
      {{"status", "--bogus"}, 2, "The following argument was not expected: --bogus"},
      {{}, 2, "A subcommand is required"},
      {{"-o", "xml", "status"}, 2, "--output: xml not in {table,json,ndjson,csv}"},
      {{"-o", "csv", "status"}, 2, "velkorctl: -o csv is for scan only\n"},
      {{"--timeout", "5", "status"}, 2, "velkorctl: --timeout: time: missing unit in duration \"5\"\n"},
      {{"--timeout", "-1s", "status"}, 2, "velkorctl: --timeout: a duration is not negative: -1s\n"},
      {{"--cert", "c.pem", "status"}, 2, "velkorctl: --cert and --key go together\n"},
      {{"--ca", "/nonexistent/ca.pem", "status"},
       2,
       "velkorctl: --ca /nonexistent/ca.pem: No such file or directory\n"},
      {{"scan"}, 2, "RANGE is required"},
      {{"scan", "10.0.0.0/30", "--parallel", "0"}, 2, "--parallel: Value 0 not in range"},
      {{"scan", "10.0.0.0/30", "--extra-ports", "445,70000"}, 2, "--extra-ports: Value 70000 not in range"},
      {{"scan", "10.0.0.0/30", "--rate", "0"}, 2, "--rate: Value 0 not in range"},
      {{"metrics", "bogus"}, 2, "velkorctl: unknown metric type bogus"},
      {{"host-info", "winbox"}, 2, "velkorctl: HOST needs -u USER\n"},
      {{"host-info", "-u", "admin"}, 2, "velkorctl: -u and the password options go with HOST\n"},
      {{"metrics", "cpu", "winbox", "-u", "a", "--interval", "2s"},
       2,
       "velkorctl: --interval is for the agent's own host\n"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), kCtl);
    auto r = run(args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
    EXPECT_NE(r.err.find(c.errStart), std::string::npos) << testing::PrintToString(c.args) << r.err;
  }
  auto help = run({kCtl, "scan", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: velkorctl scan [OPTIONS] RANGE..."), std::string::npos) << help.out;
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testlib::Pki;
    pki_->ca("ca");
    pki_->server("server", "ca");
    pki_->client("client", "ca");
    pki_->ca("other");
  }
  static void TearDownTestSuite() { delete pki_; }
  static testlib::Pki* pki_;
};
testlib::Pki* Tls::pki_ = nullptr;

TEST_F(Tls, MutualTlsAndEachWayItFails) {
  Agent agent({"-tls-cert", pki_->path("server.pem"), "-tls-key", pki_->path("server.key"), "-tls-client-ca",
               pki_->path("ca.pem")});
  const std::string port = agent.address().substr(agent.address().rfind(':') + 1);
  const std::vector<std::string> client = {"--cert", pki_->path("client.pem"), "--key", pki_->path("client.key")};
  auto call = [&](const std::string& address, std::vector<std::string> args) {
    args.insert(args.begin(), {kCtl, "-a", address});
    args.push_back("status");
    return run(args);
  };
  std::vector<std::string> ok = {"--ca", pki_->path("ca.pem")};
  ok.insert(ok.end(), client.begin(), client.end());
  auto good = call("localhost:" + port, ok);
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(Json::parse(good.out)["healthy"], true);

  // The address by IP, the certificate's name given.
  auto named = ok;
  named.insert(named.end(), {"--server-name", "localhost"});
  EXPECT_EQ(call(agent.address(), named).code, 0);

  std::vector<std::string> wrongCa = {"--ca", pki_->path("other.pem")};
  wrongCa.insert(wrongCa.end(), client.begin(), client.end());
  auto bad = call("localhost:" + port, wrongCa);
  EXPECT_EQ(bad.code, 3);
  EXPECT_NE(bad.err.find("velkorctl: cannot reach the agent at localhost:" + port + ": TLS handshake failed"),
            std::string::npos)
      << bad.err;

  auto plaintext = call("localhost:" + port, {});
  EXPECT_EQ(plaintext.code, 3) << plaintext.err;
  EXPECT_NE(plaintext.err.find("velkorctl: cannot reach the agent at localhost:" + port), std::string::npos);

  auto noClientCert = call("localhost:" + port, {"--ca", pki_->path("ca.pem")});
  EXPECT_EQ(noClientCert.code, 3) << noClientCert.err;
}

// A probe that reports what reached it: its arguments and its standard input.
const char* kEchoProbe = "sleep 1; in=$(cat); printf '{\"args\":\"%s\",\"stdin\":\"%s\"}\\n' \"$*\" \"$in\"\n";

TEST(Password, FromAFileOrStandardInputAndNeverOnTheCommandLine) {
  testlib::StubbedAgent stub(kEchoProbe);
  const std::string secret = "s3cret-pw";
  char tmpl[] = "/tmp/ctlpw.XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, (secret + "\n").data(), secret.size() + 1), static_cast<ssize_t>(secret.size() + 1));
  close(fd);

  testlib::Child c({kCtl, "-a", stub.agent().address(), "-o", "ndjson", "host-info", "winbox", "-u", "ann@corp",
                    "--password-file", tmpl});
  // While the call runs, no process of the machine shows the password in its command line.
  for (int i = 0; i < 5 && c.running(); ++i) {
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(p.path() / "cmdline", std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(ss.str().find(secret), std::string::npos) << p.path();
    }
    usleep(100'000);
  }
  ASSERT_EQ(c.wait(std::chrono::seconds(30)), 0) << c.err();
  EXPECT_EQ(c.err(), "");
  auto doc = Json::parse(c.out());
  EXPECT_EQ(doc["stdin"], secret);
  EXPECT_EQ(doc["args"], "-m WIN_RETRIEVE_HOST_INFO -h winbox -u ann@corp -p -");
  std::remove(tmpl);

  auto fromStdin = ctl(stub.agent().address(),
                       {"-o", "ndjson", "metrics", "cpu", "winbox", "-u", "ann", "--password-stdin"},
                       secret + "\n");
  ASSERT_EQ(fromStdin.code, 0) << fromStdin.err;
  EXPECT_EQ(Json::parse(fromStdin.out)["stdin"], secret);
  EXPECT_EQ(Json::parse(fromStdin.out)["args"], "-m WIN_CPU_METRICS -h winbox -u ann -p -");

  // No password and no terminal: a command-line error before any call.
  auto none = ctl(stub.agent().address(), {"host-info", "winbox", "-u", "ann"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err,
            "velkorctl: the password of winbox is needed: give --password-file FILE or --password-stdin, or run "
            "on a terminal\n");
}

TEST(Password, PlaintextBeyondLoopbackIsWarnedOf) {
  ASSERT_TRUE(testlib::sh("ip addr add 10.77.0.1/32 dev lo"));
  testlib::StubbedAgent stub(kEchoProbe, {}, {"-b", "10.77.0.1"});
  const std::string port = stub.agent().address().substr(stub.agent().address().rfind(':') + 1);
  auto r = ctl("10.77.0.1:" + port, {"host-info", "winbox", "-u", "ann", "--password-stdin"}, "pw");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "velkorctl: warning: the password travels in the clear to 10.77.0.1:" + port +
                       ": call the agent over TLS (--ca) beyond this machine\n");
}

TEST(Interrupt, AbortsTheRunningRangesPrintsTheirEndsAndExits130) {
  Hosts hosts;
  Agent agent;
  // About 26 rounds of 2 s: long enough to be interrupted in the middle.
  testlib::Child c({kCtl, "-a", agent.address(), "-o", "ndjson", "scan", "127.1.0.0/24", "--parallel", "10"});
  ASSERT_TRUE(c.waitForOutput("\"127.1.0.5\"", testlib::bound(std::chrono::seconds(10)))) << c.err();
  c.signal(SIGINT);
  ASSERT_EQ(c.wait(testlib::bound(std::chrono::seconds(5))), 130) << c.err();
  auto got = lines(c.out());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), R"({"cidr":"127.1.0.0/24","error":{}})");
}

// A real terminal: velkorctl in a tmux pane of the test's own server.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ctltmux.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = dir_ + "/tmux";
  }
  void TearDown() override {
    run({"tmux", "-S", socket_, "kill-server"});
    std::filesystem::remove_all(dir_);
  }
  void start(const std::string& command) {
    auto r = run({"tmux", "-S", socket_, "new-session", "-d", "-x", "150", "-y", "40",
                  command + "; echo EXIT=$?; sleep 600"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string pane() { return run({"tmux", "-S", socket_, "capture-pane", "-p"}).out; }
  // The pane once it holds `text`, or what it holds at the bound.
  std::string waitFor(const std::string& text, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    std::string p;
    while ((p = pane()).find(text) == std::string::npos && std::chrono::steady_clock::now() < end) usleep(100'000);
    return p;
  }
  std::string dir_, socket_;
};

// The elapsed seconds the progress line shows, or -1 when none is drawn.
int elapsedShown(const std::string& pane, const std::string& range) {
  std::smatch m;
  if (!std::regex_search(pane, m,
                         std::regex(range + R"(  (?:\d+/\d+ probed \(\d+%\)  )?(\d+) found  (\d+)s elapsed)")))
    return -1;
  return std::stoi(m[2]);
}

TEST_F(Terminal, ProgressLineAdvancesThenGivesWayToTheTableAndCtrlCAborts) {
  Hosts hosts;
  Agent agent;
  start(kCtl + " -a " + agent.address() + " scan 127.1.0.0/24 --parallel 10");
  // The line counts the hosts found so far and the time; it is redrawn in place.
  auto first = waitFor("2 found  ", testlib::bound(std::chrono::seconds(10)));
  const int t1 = elapsedShown(first, "127.1.0.0/24");
  ASSERT_GE(t1, 0) << first;
  // The agent's own counts: the range's 254 addresses.
  EXPECT_TRUE(std::regex_search(first, std::regex(R"(127\.1\.0\.0/24  \d+/254 probed \(\d+%\)  2 found)")))
      << first;
  std::string later;
  const auto end = std::chrono::steady_clock::now() + testlib::bound(std::chrono::seconds(10));
  while (elapsedShown(later = pane(), "127.1.0.0/24") <= t1 && std::chrono::steady_clock::now() < end)
    usleep(100'000);
  EXPECT_GT(elapsedShown(later, "127.1.0.0/24"), t1) << later;
  EXPECT_EQ(std::regex_search(later, std::regex("elapsed[^]*elapsed")), false) << "one line, redrawn in place:\n"
                                                                               << later;
  EXPECT_EQ(later.find("IP "), std::string::npos) << "no table while the scan runs:\n" << later;

  ASSERT_EQ(run({"tmux", "-S", socket_, "send-keys", "C-c"}).code, 0);
  auto after = waitFor("EXIT=", testlib::bound(std::chrono::seconds(5)));
  EXPECT_NE(after.find("EXIT=130"), std::string::npos) << after;
  EXPECT_EQ(elapsedShown(after, "127.1.0.0/24"), -1) << "the line is gone:\n" << after;
  // Both hosts are in the first round of ten addresses, which runs to its end.
  EXPECT_NE(after.find("IP         NAMES           OS       SCORE  OPEN PORTS\n"
                       "127.1.0.5  linuxbox.test.  linux    100    -\n"
                       "127.1.0.9  -               windows  100    -\n"
                       "\n"
                       "RANGE         HOSTS  END\n"
                       "127.1.0.0/24  2      aborted\n"),
            std::string::npos)
      << after;
}

TEST_F(Terminal, AScanThatEndsLeavesOnlyItsTable) {
  Hosts hosts;
  Agent agent;
  start(kCtl + " -a " + agent.address() + " scan 127.1.0.0/29");
  auto after = waitFor("EXIT=", testlib::bound(std::chrono::seconds(15)));
  EXPECT_NE(after.find("EXIT=0"), std::string::npos) << after;
  EXPECT_EQ(after.find("elapsed"), std::string::npos) << after;
  EXPECT_EQ(after.find('\x1b'), std::string::npos);
  EXPECT_EQ(after.rfind("IP         NAMES           OS     SCORE  OPEN PORTS\n", 0), 0u) << after;
  EXPECT_NE(after.find("127.1.0.0/29  1      done\n"), std::string::npos) << after;
}

TEST_F(Terminal, ProgressNoticesShowTheAgentsCounts) {
  NoticeAgent agent;
  start(kCtl + " -a " + agent.address() + " scan 10.5.0.0/28");
  const std::regex line(R"(10\.5\.0\.0/28  (\d+)/10 probed \((\d+)%\)  1 found  (\d+)s elapsed  ~(\d+)s left)");
  std::smatch m;
  std::vector<int> seen;
  const auto end = std::chrono::steady_clock::now() + testlib::bound(std::chrono::seconds(10));
  std::string p;
  while ((p = pane()).find("EXIT=") == std::string::npos && std::chrono::steady_clock::now() < end) {
    if (std::regex_search(p, m, line)) {
      const int probed = std::stoi(m[1]);
      EXPECT_EQ(std::stoi(m[2]), probed * 10);
      EXPECT_EQ(std::stoi(m[3]), probed);
      EXPECT_EQ(std::stoi(m[4]), 10 - probed) << "the rest at the pace so far";
      if (seen.empty() || seen.back() != probed) seen.push_back(probed);
    }
    usleep(50'000);
  }
  ASSERT_GE(seen.size(), 2u) << "the line advances: " << p;
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_NE(p.find("EXIT=0"), std::string::npos) << p;
  EXPECT_EQ(p.find("probed"), std::string::npos) << "the line is gone:\n" << p;
  EXPECT_EQ(p.rfind("IP        NAMES  OS     SCORE  OPEN PORTS\n10.5.0.7  -      linux  100    -\n", 0), 0u) << p;
}

// Progress notices are the line's alone: the documents of a scan are its hosts and its ends.
TEST(Progress, NoticesAreNotAmongTheDocuments) {
  NoticeAgent agent;
  auto r = ctl(agent.address(), {"-o", "ndjson", "scan", "10.5.0.0/28"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(NoticeAgent::kHost) + "\n" + R"({"cidr":"10.5.0.0/28","error":null})" + "\n");
}

// Standard error not a terminal: no escape codes, no progress.
TEST(Progress, NothingDrawnWithoutATerminal) {
  Hosts hosts;
  Agent agent;
  auto r = ctl(agent.address(), {"-o", "table", "scan", "127.1.0.0/29"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

}  // namespace
