// The agent as its users meet it: the command line, the listener, the status call, the framework's
// answers for unknown paths and bad requests, and the stop on interrupt.

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "agent.h"
#include "h2raw.h"
#include "process.h"

namespace {

using testlib::Agent;
namespace h2 = testlib::h2;
using testlib::run;

const std::string kUsage =
    "  -b string\n"
    "    \tgRPC bind address (default: 127.0.0.1) (default \"127.0.0.1\")\n"
    "  -max-connects-per-second int\n"
    "    \tconnection attempts per second that all scans together may start (default: 0, no cap)\n"
    "  -metrics-listen string\n"
    "    \thost:port of the Prometheus metrics endpoint (default: none, no endpoint)\n"
    "  -p int\n"
    "    \tgRPC server port (default: 50051) (default 50051)\n"
    "  -probe-config FILE\n"
    "    \tthe modules of /probe on the metrics endpoint, a YAML FILE (default: none, no /probe)\n"
    "  -tls-cert FILE\n"
    "    \tserve TLS only, with the certificate chain in FILE (PEM; needs -tls-key)\n"
    "  -tls-client-ca FILE\n"
    "    \trequire every caller's certificate to chain to a CA certificate in FILE (PEM)\n"
    "  -tls-key FILE\n"
    "    \tthe private key of -tls-cert in FILE (PEM)\n"
    "  -winrm-ca FILE\n"
    "    \tthe CA certificates in FILE (PEM) an HTTPS WS-Management host's certificate must chain to (default: "
    "the system's store)\n";

std::string usageOf(const std::string& program) { return "Usage of " + program + ":\n" + kUsage; }

struct FlagCase {
  std::vector<std::string> args;
  int code;
  std::string err;  // message before the usage listing ("" for help)
};

TEST(VelkorCommandLine, RejectionsAndHelp) {
  const std::string bin = testlib::velkorPath();
  std::vector<FlagCase> cases = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-p"}, 2, "flag needs an argument: -p\n"},
      {{"-p", "abc"}, 2, "invalid value \"abc\" for flag -p: parse error\n"},
      {{"-p=99999999999999999999"}, 2, "invalid value \"99999999999999999999\" for flag -p: value out of range\n"},
      {{"---p=1"}, 2, "bad flag syntax: ---p=1\n"},
      {{"-max-connects-per-second", "-5"}, 2, "invalid value \"-5\" for flag -max-connects-per-second: negative\n"},
      {{"-max-connects-per-second=3000000000"},
       2,
       "invalid value \"3000000000\" for flag -max-connects-per-second: value out of range\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err + usageOf(bin)) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(VelkorListen, FreshAgentReportsHealthyIdleStatus) {
  Agent agent;
  auto st = agent.status();
  EXPECT_TRUE(st.healthy());
  EXPECT_EQ(st.agent_host_info_req(), 0);
  EXPECT_EQ(st.agent_host_metrics_req(), 0);
  EXPECT_EQ(st.win_host_metrics_req(), 0);
  EXPECT_EQ(st.win_host_info_req(), 0);
  EXPECT_EQ(st.network_scans_req(), 0);
  // The main task, the serve task and this call.
  EXPECT_EQ(st.running_routines(), 3);
  EXPECT_EQ(st.host_type(), "linux");
  EXPECT_EQ(agent.interrupt(), 0);
  EXPECT_NE(agent.process().out().find("INFO: "), std::string::npos);
}

TEST(VelkorListen, ParsingStopsAtTheFirstNonFlag) {
  int port = testlib::freePort();
  testlib::Child c({testlib::velkorPath(), "-p", std::to_string(port), "extra", "-b", "10.0.0.1"});
  ASSERT_TRUE(c.waitForOutput("velkor server started", std::chrono::seconds(10))) << c.err();
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  server::ServerStatus st;
  auto ctx = testlib::deadline(10);
  EXPECT_TRUE(server::Velkor::NewStub(ch)->GetServerStatus(ctx.get(), {}, &st).ok());
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(std::chrono::seconds(5)), 0);
}

TEST(VelkorListen, PortWithBasePrefix) {
  int port = testlib::freePort();
  char hex[16];
  snprintf(hex, sizeof hex, "0x%X", port);
  testlib::Child c({testlib::velkorPath(), "-p", hex});
  ASSERT_TRUE(c.waitForOutput("velkor server started", std::chrono::seconds(10))) << c.err();
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  EXPECT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5)));
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(std::chrono::seconds(5)), 0);
}

TEST(VelkorListen, ListenFailuresExitWithMinusOneAndNoStartLine) {
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  std::string busyPort = std::to_string(ntohs(a.sin_port));

  std::vector<std::vector<std::string>> cases = {
      {"-p", busyPort}, {"-p", "70000"}, {"-p", "-1"}, {"-b", "::1"}, {"-b", "10.255.255.1"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv{testlib::velkorPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    EXPECT_EQ(r.code, 255) << args[1];
    EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << args[1];
    EXPECT_NE(r.err.find(" failed to listen: "), std::string::npos) << args[1] << ": " << r.err;
    EXPECT_EQ(r.out.find("velkor server started"), std::string::npos) << args[1];
  }
  ::close(busy);
}

TEST(VelkorListen, BracketedIpv6AndEveryAddress) {
  {
    int port = testlib::freePort();
    testlib::Child c({testlib::velkorPath(), "-b", "[::1]", "-p", std::to_string(port)});
    ASSERT_TRUE(c.waitForOutput("velkor server started", std::chrono::seconds(10))) << c.err();
    auto ch = grpc::CreateChannel("[::1]:" + std::to_string(port), grpc::InsecureChannelCredentials());
    EXPECT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5)));
    c.signal(SIGINT);
    EXPECT_EQ(c.wait(std::chrono::seconds(5)), 0);
  }
  {
    int port = testlib::freePort();
    testlib::Child c({testlib::velkorPath(), "-b=", "-p", std::to_string(port)});
    ASSERT_TRUE(c.waitForOutput("velkor server started", std::chrono::seconds(10))) << c.err();
    for (std::string host : {"127.0.0.1", "[::1]"}) {
      auto ch = grpc::CreateChannel(host + ":" + std::to_string(port), grpc::InsecureChannelCredentials());
      EXPECT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) << host;
    }
    c.signal(SIGINT);
    EXPECT_EQ(c.wait(std::chrono::seconds(5)), 0);
  }
}

// A raw call on any path with any request bytes.
grpc::Status rawCall(const Agent& agent, const std::string& path, const std::string& body,
                     std::string* reply = nullptr) {
  grpc::GenericStub stub(agent.channel());
  auto ctx = testlib::deadline(10);
  grpc::Slice slice(body);
  grpc::ByteBuffer req(&slice, 1), rsp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(ctx.get(), path, grpc::StubOptions(), &req, &rsp, [&](grpc::Status s) { done.set_value(s); });
  auto s = done.get_future().get();
  if (reply && s.ok()) {
    std::vector<grpc::Slice> slices;
    (void)rsp.Dump(&slices);
    for (auto& sl : slices) reply->append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  }
  return s;
}

TEST(VelkorBinding, FrameworkAnswers) {
  Agent agent;
  // Frames: sent frame by frame, body being the DATA frame's bytes exactly (gRPC prefix included);
  // NoData: HEADERS alone end the stream.
  enum class Send { Grpc, Frames, NoData };
  struct Case {
    std::string path, body;
    grpc::StatusCode code;
    std::string message;
    Send send = Send::Grpc;
  };
  // WinHostInfoArgs with a password (field 3) of one byte that is not UTF-8.
  const std::string badUtf8("\x1a\x01\xff", 3);
  // ScanNetworkArgs whose net_cidr makes the message one byte over 4 MiB.
  const size_t limit = 4 * 1024 * 1024;
  std::string big = std::string("\x0a\x81\x80\x80\x02", 5) + std::string(limit + 1 - 5, 'a');
  // A whole empty message; a ScanNetworkArgs with net_cidr 10.0.0.0/33, to be announced longer. A
  // message cut short reaches the binding as no message at all, so both answer alike.
  const std::string empty = h2::grpcPrefix(0);
  const std::string cidr = std::string("\x0a\x0b", 2) + "10.0.0.0/33";
  const std::string noMessage = "grpc: error unmarshalling request: no request message";
  std::vector<Case> cases = {
      {"/server.Velkor/Nothing", "", grpc::StatusCode::UNIMPLEMENTED,
       "unknown method Nothing for service server.Velkor"},
      {"/foo.Bar/Baz", "", grpc::StatusCode::UNIMPLEMENTED, "unknown service foo.Bar"},
      {"/nothing", "", grpc::StatusCode::UNIMPLEMENTED, "malformed method name: \"/nothing\""},
      {"server.Velkor/GetServerStatus", empty, grpc::StatusCode::UNIMPLEMENTED,
       "malformed method name: \"server.Velkor/GetServerStatus\"", Send::Frames},
      {"server.Velkor/", empty, grpc::StatusCode::UNIMPLEMENTED, "malformed method name: \"server.Velkor/\"",
       Send::Frames},
      {"//GetServerStatus", empty, grpc::StatusCode::UNIMPLEMENTED, "unknown service ", Send::Frames},
      {"/server.Velkor/GetServerStatus/x", empty, grpc::StatusCode::UNIMPLEMENTED,
       "unknown service server.Velkor/GetServerStatus", Send::Frames},
      {"/server.Velkor/GetServerStatus", empty, grpc::StatusCode::OK, "", Send::Frames},
      {"/server.Velkor/ScanNetwork", h2::grpcPrefix(cidr.size()) + cidr, grpc::StatusCode::OK, "", Send::Frames},
      {"/server.Velkor/ScanNetwork", "", grpc::StatusCode::INTERNAL, noMessage, Send::NoData},
      {"/server.Velkor/ScanNetwork", "", grpc::StatusCode::INTERNAL, noMessage, Send::Frames},
      {"/server.Velkor/ScanNetwork", std::string("\0\0\0", 3), grpc::StatusCode::INTERNAL, noMessage, Send::Frames},
      {"/server.Velkor/ScanNetwork", h2::grpcPrefix(100) + cidr, grpc::StatusCode::INTERNAL, noMessage,
       Send::Frames},
      {"/server.Velkor/ScanNetwork", h2::grpcPrefix(0xffffffff) + cidr, grpc::StatusCode::INTERNAL, noMessage,
       Send::Frames},
      {"/server.Velkor/GetServerStatus", h2::grpcPrefix(100), grpc::StatusCode::INTERNAL, noMessage, Send::Frames},
      {"/server.Velkor/GetWinHostInfo", badUtf8, grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: string field contains invalid UTF-8"},
      {"/server.Velkor/GetServerStatus", "\xff\xff\xff", grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"},
      {"/server.Velkor/ScanNetwork", big, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
  };
  ASSERT_EQ(big.size(), limit + 1);
  for (const auto& c : cases) {
    if (c.send == Send::Grpc) {
      auto s = rawCall(agent, c.path, c.body);
      EXPECT_EQ(s.error_code(), c.code) << c.path;
      EXPECT_EQ(s.error_message(), c.message) << c.path;
      continue;
    }
    auto a = h2::call(agent.address(), c.path, c.send == Send::Frames ? std::optional(c.body) : std::nullopt);
    const std::string which = c.path + " " + testing::PrintToString(c.body);
    ASSERT_EQ(a.failure, "") << which;
    EXPECT_EQ(a.grpcStatus, c.code) << which;
    EXPECT_EQ(a.grpcMessage, c.message) << which;
  }
  // The agent is still serving.
  EXPECT_TRUE(agent.status().healthy());
}

TEST(VelkorBinding, ZeroCountersAreAbsentOnTheWire) {
  Agent agent;
  std::string reply;
  ASSERT_TRUE(rawCall(agent, "/server.Velkor/GetServerStatus", "", &reply).ok());
  // healthy (field 1) = true, running_routines (field 7) = 3, host_type (field 8) = "linux"; nothing else.
  EXPECT_EQ(reply, std::string("\x08\x01\x38\x03\x42\x05linux", 11));
}

}  // namespace
