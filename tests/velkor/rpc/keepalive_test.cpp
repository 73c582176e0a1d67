// Keepalive: a caller that vanishes without closing loses its connection, and its stream's scans
// stop; a quiet caller that answers pings keeps it; a caller that pings too often is sent away.
// In a private network namespace, where nft rules make a peer go silent.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <thread>

#include "agent.h"
#include "fake_hosts.h"
#include "timing.h"
#include "velkor/service/operations.h"
#include "velkor/rpc/keepalive.h"
#include "velkor/utils/tasks.h"
#include "velkor/utils/workers.h"

namespace {

using namespace std::chrono_literals;

// The agent's server and service in this process, with keepalive values of the test's choosing.
class InProcessAgent {
 public:
  explicit InProcessAgent(const velkor::Keepalive& k) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    velkor::applyKeepalive(b, k);
    reg_ = velkor::RegisterVelkorServer(b, service, io_);
    server_ = b.BuildAndStart();
  }
  ~InProcessAgent() {
    server_->Shutdown(std::chrono::system_clock::now());
    workers_.stop();
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  velkor::Server service{velkor::DebugLogger()};

 private:
  asio::io_context io_;
  velkor::WorkerPool workers_{io_, 2};
  int port_ = 0;
  std::unique_ptr<velkor::Registration> reg_;
  std::unique_ptr<grpc::Server> server_;
};

template <class Pred>
bool waitFor(Pred done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Keepalive : public ::testing::Test {
 protected:
  // A peer that is there answers a ping in far less than the time allowed, even in a slow build.
  static constexpr velkor::Keepalive kShort{300ms, testlib::bound(std::chrono::milliseconds(500)), 100ms};

  void SetUp() override {
    // Probes of the scanned range wait for their time-out instead of being refused.
    ASSERT_TRUE(
        testlib::sh("nft add table inet t && "
                    "nft add chain inet t c '{ type filter hook output priority 0; }' && "
                    "nft add rule inet t c ip daddr 127.1.0.0/24 drop"));
  }

  // A stream scanning 127.1.0.0/24 slowly (a minute per port), quiet until the test ends.
  struct ScanningStream {
    explicit ScanningStream(const std::string& address)
        : stub(server::Velkor::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))),
          stream(stub->ScanNetworkStream(&ctx)) {
      server::StreamScanReq req;
      req.mutable_args()->set_net_cidr("127.1.0.0/24");
      req.mutable_args()->set_parallel_ips(16);
      req.mutable_args()->set_port_timeout(60'000'000'000);
      ok = stream->Write(req);
    }
    ~ScanningStream() { ctx.TryCancel(); }
    grpc::ClientContext ctx;
    std::unique_ptr<server::Velkor::Stub> stub;
    std::unique_ptr<grpc::ClientReaderWriter<server::StreamScanReq, server::StreamScanRpy>> stream;
    bool ok = false;
  };
};

TEST_F(Keepalive, VanishedPeerLosesItsConnectionAndItsScansStop) {
  InProcessAgent agent(kShort);
  const auto baseline = velkor::tasks::live();
  ScanningStream call(agent.address());
  ASSERT_TRUE(call.ok);
  ASSERT_TRUE(waitFor([&] { return agent.service.networkScansReq.load() == 1; }, 5s));
  // Sixteen addresses in flight, each with its probe's tasks.
  ASSERT_TRUE(waitFor([&] { return velkor::tasks::live() > baseline + 16; }, 5s));

  // The peer goes silent: nothing it sends reaches the agent any more, pings' answers included.
  ASSERT_TRUE(testlib::dropTcp("127.0.0.1", static_cast<uint16_t>(agent.port())));
  const auto t0 = std::chrono::steady_clock::now();
  const auto bound = kShort.pingAfterQuiet + kShort.answerWithin + testlib::bound(std::chrono::milliseconds(1000));
  EXPECT_TRUE(waitFor(
      [&] { return agent.service.networkScansReq.load() == 0 && velkor::tasks::live() == baseline; }, bound))
      << "scans " << agent.service.networkScansReq.load() << ", tasks " << velkor::tasks::live() << " (baseline "
      << baseline << ")";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
}

TEST_F(Keepalive, QuietPeerThatAnswersPingsKeepsItsStream) {
  InProcessAgent agent(kShort);
  ScanningStream call(agent.address());
  ASSERT_TRUE(call.ok);
  ASSERT_TRUE(waitFor([&] { return agent.service.networkScansReq.load() == 1; }, 5s));
  // Several rounds of pings with nothing else on the connection.
  std::this_thread::sleep_for(4 * (kShort.pingAfterQuiet + kShort.answerWithin));
  EXPECT_EQ(agent.service.networkScansReq.load(), 1);
}

// Pings every `every`, with no call needed and no data in between.
std::shared_ptr<grpc::Channel> pinging(const std::string& address, std::chrono::milliseconds every) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(every.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

TEST_F(Keepalive, TheAgentSendsAwayAClientThatPingsTooOften) {
  testlib::Agent agent;
  auto stub = server::Velkor::NewStub(pinging(agent.address(), 100ms));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto stream = stub->ScanNetworkStream(&ctx);
  // The quiet stream ends when the agent closes the connection for too many pings.
  server::StreamScanRpy rpy;
  EXPECT_FALSE(stream->Read(&rpy));
  auto s = stream->Finish();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  EXPECT_EQ(s.error_message(), "Too many pings");
  EXPECT_EQ(agent.interrupt(), 0);
}

TEST_F(Keepalive, AClientPingingNoMoreOftenThanAllowedStays) {
  InProcessAgent agent({kShort.pingAfterQuiet, kShort.answerWithin, 200ms});
  auto stub = server::Velkor::NewStub(pinging(agent.address(), 500ms));
  grpc::ClientContext ctx;
  auto stream = stub->ScanNetworkStream(&ctx);
  ASSERT_TRUE(waitFor([&] { return agent.service.networkScansReq.load() == 1; }, 5s));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(agent.service.networkScansReq.load(), 1);
  ctx.TryCancel();
}

}  // namespace
