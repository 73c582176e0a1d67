// The agent under faults: probes that crash, flood, print bytes that are not UTF-8 or exit before
// reading their input; a scan with too few descriptors; a flood of calls ended by an interrupt. In
// each case the caller gets the contract's answer and the agent keeps serving.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>

#include "agent.h"
#include "fake_hosts.h"
#include "timing.h"

namespace {

using testlib::StubbedAgent;

// What a user waits for a stop: a second (sanitized builds get their factor).
constexpr auto kStopBound = testlib::bound(std::chrono::milliseconds(1000));

grpc::Status winMetrics(testlib::Agent& a, const std::string& pwd, std::string* json) {
  server::WinHostMetricsArgs req;
  req.set_metric_type(server::WIN_CPU_METRICS);
  req.set_address("h");
  req.set_user("u");
  req.set_password(pwd);
  server::JsonResult rsp;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 << 20);
  auto ch = grpc::CreateCustomChannel(a.address(), grpc::InsecureChannelCredentials(), args);
  auto ctx = testlib::deadline(30);
  auto s = server::Velkor::NewStub(ch)->GetWinHostMetrics(ctx.get(), req, &rsp);
  *json = rsp.json();
  return s;
}

struct ProbeFault {
  const char* name;
  const char* script;
  grpc::StatusCode code;
  std::string message;  // "" when the call succeeds
};

TEST(Faults, BrokenProbes) {
  const std::vector<ProbeFault> cases = {
      {"killed by a signal", "printf ''; kill -SEGV $$\n", grpc::StatusCode::UNKNOWN, "wmi query timeout"},
      {"killed after partial output", "printf 'half a line\\n'; kill -KILL $$\n", grpc::StatusCode::UNKNOWN,
       "half a line"},
      {"exits before reading its input", "exit 1\n", grpc::StatusCode::UNKNOWN, "wmi query timeout"},
      {"prints bytes that are not UTF-8", "printf '{\"x\":\"\\377\"}\\n'\n", grpc::StatusCode::INTERNAL,
       "grpc: error while marshaling: string field contains invalid UTF-8"},
  };
  for (const auto& c : cases) {
    StubbedAgent stub(c.script);
    std::string json;
    // A long password: the probe may be gone before it is written.
    auto s = winMetrics(stub.agent(), std::string(256 * 1024, 'p'), &json);
    EXPECT_EQ(s.error_code(), c.code) << c.name << ": " << s.error_message();
    EXPECT_EQ(s.error_message(), c.message) << c.name;
    EXPECT_TRUE(stub.agent().status().healthy()) << c.name;
    EXPECT_EQ(stub.agent().status().win_host_metrics_req(), 0) << c.name;
  }
}

TEST(Faults, ProbePrintingMegabytes) {
  StubbedAgent stub("head -c 8000000 /dev/zero | tr '\\0' 'a'\n");
  std::string json;
  auto s = winMetrics(stub.agent(), "", &json);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(json, std::string(8000000, 'a'));
  // The local inventory of such a probe is not JSON: the envelope carries the decoder's message.
  std::filesystem::copy_file(stub.dir() + "/wmifacts", stub.dir() + "/hostfacts");
  server::JsonResult rsp;
  auto ctx = testlib::deadline(30);
  ASSERT_TRUE(stub.agent().stub()->GetAgentHostInfo(ctx.get(), {}, &rsp).ok());
  EXPECT_EQ(rsp.json().rfind("{\"WinStatus\":null,\"LinuxStatus\":{\"os\":null", 0), 0u)
      << rsp.json().substr(0, 200);
  EXPECT_LT(rsp.json().size(), 4096u);
}

TEST(Faults, InvalidUtf8InTheLocalInventoryIsAnErrorLineNotAFailure) {
  StubbedAgent stub("printf '\\377\\376 not json'\n", {}, {}, "hostfacts");
  server::JsonResult rsp;
  auto ctx = testlib::deadline(30);
  auto s = stub.agent().stub()->GetAgentHostInfo(ctx.get(), {}, &rsp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_NE(rsp.json().find("\"errors\":[\"invalid JSON: "), std::string::npos) << rsp.json();
}

TEST(Faults, ScanWithTooFewDescriptorsReportsEveryOpenPort) {
  // Every fifth address answers on 22; 254 addresses at once need far more than 64 descriptors.
  std::vector<testlib::FakeHost> hosts;
  for (int i = 5; i < 255; i += 5) hosts.emplace_back("127.0.11." + std::to_string(i), std::vector<uint16_t>{22});
  testlib::Agent agent({}, testlib::velkorPath(), {}, {"prlimit", "--nofile=64:64", "--"});
  server::ScanNetworkArgs req;
  req.set_net_cidr("127.0.11.0/24");
  req.set_parallel_ips(254);
  server::JsonResult rsp;
  auto ctx = testlib::deadline(120);
  auto s = agent.stub()->ScanNetwork(ctx.get(), req, &rsp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  for (int i = 5; i < 255; i += 5) {
    EXPECT_NE(rsp.json().find("\"ip\":\"127.0.11." + std::to_string(i) + "\""), std::string::npos) << i;
  }
  size_t found = 0;
  for (size_t at = 0; (at = rsp.json().find("\"ip\":", at)) != std::string::npos; ++at) ++found;
  EXPECT_EQ(found, hosts.size());
  EXPECT_TRUE(agent.status().healthy());
}

TEST(Faults, AFloodOfCallsThenAnInterrupt) {
  StubbedAgent stub("sleep 3; echo '{}'\n");
  // The agent's own host is asked of the same slow probe.
  std::filesystem::copy_file(stub.dir() + "/wmifacts", stub.dir() + "/hostfacts");
  auto& agent = stub.agent();
  auto channel = agent.channel();
  auto stubs = server::Velkor::NewStub(channel);
  grpc::CompletionQueue cq;
  struct Pending {
    grpc::ClientContext ctx;
    grpc::Status status;
    server::JsonResult json;
    server::ServerStatus st;
    std::unique_ptr<grpc::ClientAsyncResponseReader<server::JsonResult>> jr;
    std::unique_ptr<grpc::ClientAsyncResponseReader<server::ServerStatus>> sr;
  };
  std::vector<std::unique_ptr<Pending>> calls;
  for (int i = 0; i < 1000; ++i) {
    auto p = std::make_unique<Pending>();
    p->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    switch (i % 7) {
      case 0:
        p->sr = stubs->AsyncGetServerStatus(&p->ctx, {}, &cq);
        p->sr->Finish(&p->st, &p->status, p.get());
        break;
      case 1: p->jr = stubs->AsyncGetAgentHostInfo(&p->ctx, {}, &cq); break;
      case 2: {
        server::AgentHostMetricsArgs a;
        a.set_metric_type(server::LNX_MEM_METRICS);
        p->jr = stubs->AsyncGetAgentMetrics(&p->ctx, a, &cq);
        break;
      }
      case 3: {
        server::WinHostInfoArgs a;
        a.set_address("h");
        p->jr = stubs->AsyncGetWinHostInfo(&p->ctx, a, &cq);
        break;
      }
      case 4: {
        server::WinHostMetricsArgs a;
        a.set_metric_type(server::LNX_CPU_METRICS);
        p->jr = stubs->AsyncGetWinHostMetrics(&p->ctx, a, &cq);
        break;
      }
      default: {
        server::ScanNetworkArgs a;
        a.set_net_cidr(i % 7 == 5 ? "127.0.12.0/30" : "10.0.0.0/33");
        p->jr = stubs->AsyncScanNetwork(&p->ctx, a, &cq);
        break;
      }
    }
    if (p->jr) p->jr->Finish(&p->json, &p->status, p.get());
    calls.push_back(std::move(p));
  }
  std::vector<std::unique_ptr<grpc::ClientContext>> streamCtx;
  std::vector<std::unique_ptr<grpc::ClientReaderWriter<server::StreamScanReq, server::StreamScanRpy>>> streams;
  for (int i = 0; i < 50; ++i) {
    streamCtx.push_back(std::make_unique<grpc::ClientContext>());
    streams.push_back(stubs->ScanNetworkStream(streamCtx.back().get()));
    server::StreamScanReq r;
    r.mutable_args()->set_net_cidr("127.0.13." + std::to_string(i * 4) + "/30");
    streams.back()->Write(r);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.interrupt(kStopBound), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStopBound);
  EXPECT_NE(agent.process().out().find("velkor server stopped\n"), std::string::npos);
  // Every call has ended, one way or another.
  for (size_t n = 0; n < calls.size(); ++n) {
    void* tag;
    bool ok;
    ASSERT_TRUE(cq.Next(&tag, &ok));
  }
  for (auto& s : streams) s->Finish();
  cq.Shutdown();
}

}  // namespace
