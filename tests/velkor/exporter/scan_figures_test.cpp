// The scanner's figures on the metrics endpoint: an agent in the test's own network namespace
// scans fake hosts on loopback, one-shot and on a stream.

#include <gtest/gtest.h>

#include <thread>

#include "agent.h"
#include "fake_hosts.h"
#include "scrape.h"
#include "timing.h"

namespace {

using namespace std::chrono_literals;
using testlib::sample;
using testlib::scrape;

TEST(ScanFigures, AOneShotScanCountsItsAddressesAndItsHostsByGuessedSystem) {
  testlib::FakeHost win("127.0.70.1", {3389, 135});
  testlib::FakeHost lnx("127.0.70.2", {22});
  const int port = testlib::freePort();
  testlib::Agent agent(testlib::metricsArgs(port));

  server::ScanNetworkArgs args;
  args.set_net_cidr("127.0.70.0/30");  // .1 and .2
  args.set_port_timeout(std::chrono::nanoseconds(200ms).count());
  server::JsonResult out;
  auto ctx = testlib::deadline(60);
  ASSERT_TRUE(agent.stub()->ScanNetwork(ctx.get(), args, &out).ok());

  auto text = scrape(port);
  EXPECT_EQ(sample(text, "velkor_scan_addresses_probed_total"), 2);
  EXPECT_EQ(sample(text, R"(velkor_scan_hosts_found_total{os="windows"})"), 1);
  EXPECT_EQ(sample(text, R"(velkor_scan_hosts_found_total{os="linux"})"), 1);
  EXPECT_EQ(sample(text, R"(velkor_scan_hosts_found_total{os="ibmi"})"), 0);
  EXPECT_EQ(sample(text, R"(velkor_scan_hosts_found_total{os="ibmiSecured"})"), 0);
  EXPECT_EQ(sample(text, "velkor_scans_in_progress"), 0);
  EXPECT_EQ(sample(text, R"(velkor_calls_total{method="ScanNetwork",code="OK"})"), 1);
}

TEST(ScanFigures, AStreamedRangeIsInProgressWhileItRuns) {
  const int port = testlib::freePort();
  testlib::Agent agent(testlib::metricsArgs(port));
  auto stub = agent.stub();
  grpc::ClientContext ctx;
  auto stream = stub->ScanNetworkStream(&ctx);
  server::StreamScanReq req;
  req.set_cmd(server::START_SCAN);
  req.mutable_args()->set_net_cidr("127.0.71.0/24");  // nothing answers: each probe takes its pauses
  req.mutable_args()->set_parallel_ips(254);
  ASSERT_TRUE(stream->Write(req));

  std::optional<double> ranges, calls;
  for (auto end = std::chrono::steady_clock::now() + testlib::bound(2s); std::chrono::steady_clock::now() < end;) {
    auto text = scrape(port);
    ranges = sample(text, "velkor_stream_ranges_in_progress");
    calls = sample(text, R"(velkor_calls_in_progress{method="ScanNetworkStream"})");
    if (ranges == 1.0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ranges, 1);
  EXPECT_EQ(calls, 1);

  // The caller gives up: the call ends CANCELLED and nothing is in progress any more.
  ctx.TryCancel();
  stream->Finish();
  std::string text;
  for (auto end = std::chrono::steady_clock::now() + testlib::bound(2s); std::chrono::steady_clock::now() < end;) {
    text = scrape(port);
    if (sample(text, "velkor_stream_ranges_in_progress") == 0.0 &&
        sample(text, R"(velkor_calls_in_progress{method="ScanNetworkStream"})") == 0.0)
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sample(text, "velkor_stream_ranges_in_progress"), 0);
  EXPECT_EQ(sample(text, R"(velkor_calls_in_progress{method="ScanNetworkStream"})"), 0);
  EXPECT_EQ(sample(text, R"(velkor_calls_total{method="ScanNetworkStream",code="CANCELLED"})"), 1);
}

}  // namespace
