// ScanNetworkStream as a caller drives it: starts, aborts, end notices, and the end of the call.
// Runs in a private network and mount namespace: fake hosts on 127.x.y.z, a resolver with no server.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "agent.h"
#include "fake_hosts.h"
#include "timing.h"

namespace {

using server::StreamScanReq;
using server::StreamScanRpy;
using Stream = grpc::ClientReaderWriter<StreamScanReq, StreamScanRpy>;

// Lookups see only these files: no name server answers, so a name comes from the hosts file or not at all.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/streamtest.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    std::ofstream(d + "/hosts") << "127.0.1.1 linuxbox.test linuxbox\n";
    std::ofstream(d + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    ASSERT_EQ(mount((d + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount((d + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

StreamScanReq cmd(server::StreamScanReqCmd c, const std::string& cidr, int parallel = 0) {
  StreamScanReq r;
  r.set_cmd(c);
  r.mutable_args()->set_net_cidr(cidr);
  r.mutable_args()->set_parallel_ips(parallel);
  return r;
}
StreamScanReq start(const std::string& cidr, int parallel = 0) { return cmd(server::START_SCAN, cidr, parallel); }
StreamScanReq abortScan(const std::string& cidr) { return cmd(server::ABORT_SCAN, cidr); }

struct Call {
  explicit Call(const testlib::Agent& a) : stub(a.stub()) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    stream = stub->ScanNetworkStream(&ctx);
  }
  // The next reply, or nullopt when none arrives within the wait (the call is left usable).
  std::optional<StreamScanRpy> next(std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    if (!pending.valid()) {
      pending = std::async(std::launch::async, [this] {
        StreamScanRpy r;
        return stream->Read(&r) ? std::optional<StreamScanRpy>(r) : std::nullopt;
      });
    }
    if (pending.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return pending.get();
  }
  // Replies up to and including the end notice of cidr.
  std::vector<StreamScanRpy> until(const std::string& endJson) {
    std::vector<StreamScanRpy> got;
    while (auto r = next()) {
      got.push_back(*r);
      if (r->sts() == server::SCAN_ENDED && r->result().json() == endJson) break;
    }
    return got;
  }
  grpc::Status close() {
    stream->WritesDone();
    if (pending.valid()) pending.wait();
    return stream->Finish();
  }

  std::unique_ptr<server::Velkor::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<Stream> stream;
  std::future<std::optional<StreamScanRpy>> pending;
};

std::string ended(const std::string& cidr, const std::string& err = "null") {
  return "{\"cidr\":\"" + cidr + "\",\"error\":" + err + "}";
}

TEST(StreamScan, RangeTextsThatProbeNothing) {
  testlib::Agent agent;
  Call call(agent);
  ASSERT_TRUE(call.stream->Write(start("10.0.0.0/31")));
  auto r = call.next();
  ASSERT_TRUE(r) << call.close().error_message();
  EXPECT_EQ(r->sts(), server::SCAN_ENDED);
  EXPECT_EQ(r->result().json(), ended("10.0.0.0/31"));

  ASSERT_TRUE(call.stream->Write(start("10.0.0.0/33")));
  r = call.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result().json(), ended("10.0.0.0/33", R"({"Type":"CIDR address","Text":"10.0.0.0/33"})"));

  // Without args: the empty range text, rejected.
  StreamScanReq bare;
  ASSERT_TRUE(call.stream->Write(bare));
  r = call.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result().json(), ended("", R"({"Type":"CIDR address","Text":""})"));

  ASSERT_TRUE(call.stream->Write(start("10.0.0.0/7")));
  r = call.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result().json(), ended("10.0.0.0/7", R"({"Text":"10.0.0.0/7","Limit":16777216})"));

  EXPECT_EQ(agent.status().network_scans_req(), 1);
  EXPECT_TRUE(call.close().ok());
  EXPECT_EQ(agent.status().network_scans_req(), 0);
}

TEST(StreamScan, HostResultsComeBeforeTheirEndAndDuplicatesAreIgnored) {
  testlib::FakeHost linux1("127.0.1.1", {22});
  testlib::FakeHost win("127.0.1.2", {3389, 135});
  testlib::Agent agent;
  Call call(agent);
  ASSERT_TRUE(call.stream->Write(start("127.0.1.0/29")));
  ASSERT_TRUE(call.stream->Write(start("127.0.1.0/29")));
  // A different text of the same network is a scan of its own.
  ASSERT_TRUE(call.stream->Write(start("127.0.1.1/29")));
  std::map<std::string, int> ends;
  std::vector<std::string> results;
  while (ends.size() < 2) {
    auto r = call.next();
    ASSERT_TRUE(r);
    if (r->sts() == server::SCAN_ENDED) {
      ++ends[r->result().json()];
      // Each range has two responding hosts, all reported before its end.
      EXPECT_GE(results.size(), 2 * ends.size());
    } else {
      results.push_back(r->result().json());
    }
  }
  EXPECT_EQ(ends[ended("127.0.1.0/29")], 1);
  EXPECT_EQ(ends[ended("127.0.1.1/29")], 1);
  std::sort(results.begin(), results.end());
  std::vector<std::string> want = {
      R"({"ip":"127.0.1.1","names":["linuxbox.test.","linuxbox"],"guessedOs":{"windows":0,"ibmi":0,"ibmiSecured":0,"linux":100}})",
      R"({"ip":"127.0.1.1","names":["linuxbox.test.","linuxbox"],"guessedOs":{"windows":0,"ibmi":0,"ibmiSecured":0,"linux":100}})",
      R"({"ip":"127.0.1.2","names":[],"guessedOs":{"windows":100,"ibmi":0,"ibmiSecured":0,"linux":0}})",
      R"({"ip":"127.0.1.2","names":[],"guessedOs":{"windows":100,"ibmi":0,"ibmiSecured":0,"linux":0}})",
  };
  EXPECT_EQ(results, want);
  // No second scan of the duplicate text follows.
  EXPECT_FALSE(call.next(std::chrono::milliseconds(3500)));
  EXPECT_TRUE(call.close().ok());
}

TEST(StreamScan, AbortOfAnUnknownTextIsIgnored) {
  testlib::Agent agent;
  Call call(agent);
  ASSERT_TRUE(call.stream->Write(abortScan("127.0.9.0/24")));
  ASSERT_TRUE(call.stream->Write(start("10.0.0.0/31")));
  auto r = call.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result().json(), ended("10.0.0.0/31"));
  EXPECT_TRUE(call.close().ok());
}

TEST(StreamScan, AbortStopsBeforeTheNextChunk) {
  testlib::FakeHost early("127.0.3.5", {22});
  testlib::FakeHost late("127.0.3.150", {22});
  testlib::Agent agent;
  Call call(agent);
  ASSERT_TRUE(call.stream->Write(start("127.0.3.0/24", 100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(call.stream->Write(abortScan("127.0.3.0/24")));
  auto got = call.until(ended("127.0.3.0/24", "{}"));
  ASSERT_EQ(got.size(), 2u) << (got.empty() ? std::string("none") : got[0].result().json());
  EXPECT_EQ(got[0].sts(), server::SCAN_RESULT);
  EXPECT_NE(got[0].result().json().find("\"ip\":\"127.0.3.5\""), std::string::npos);
  EXPECT_EQ(got[1].result().json(), ended("127.0.3.0/24", "{}"));
  // The text left the table: it can be started again at once.
  ASSERT_TRUE(call.stream->Write(start("127.0.3.0/30")));
  ASSERT_TRUE(call.stream->Write(abortScan("127.0.3.0/30")));
  EXPECT_TRUE(call.next());
  EXPECT_TRUE(call.close().ok());
}

TEST(StreamScan, TheEndOfAnOlderScanLeavesTheNewerEntryOfItsText) {
  testlib::Agent agent;
  Call call(agent);
  const std::string text = "127.0.10.0/24";
  ASSERT_TRUE(call.stream->Write(start(text, 100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(call.stream->Write(abortScan(text)));
  ASSERT_TRUE(call.stream->Write(start(text, 100)));  // a newer scan of the same text
  auto first = call.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result().json(), ended(text, "{}"));  // the older scan, after its first chunk
  // The newer scan is still in the table, so it can be aborted too.
  ASSERT_TRUE(call.stream->Write(abortScan(text)));
  auto second = call.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->result().json(), ended(text, "{}"));
  EXPECT_TRUE(call.close().ok());
}

TEST(StreamScan, AbortDuringTheLastChunkEndsNormally) {
  testlib::FakeHost host("127.0.4.3", {8470});
  testlib::Agent agent;
  Call call(agent);
  ASSERT_TRUE(call.stream->Write(start("127.0.4.0/29", 100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(call.stream->Write(abortScan("127.0.4.0/29")));
  auto got = call.until(ended("127.0.4.0/29"));
  ASSERT_EQ(got.size(), 2u) << (got.empty() ? std::string("none") : got[0].result().json());
  EXPECT_EQ(got[0].result().json(),
            R"({"ip":"127.0.4.3","names":[],"guessedOs":{"windows":0,"ibmi":100,"ibmiSecured":0,"linux":0}})");
  EXPECT_TRUE(call.close().ok());
}

TEST(StreamScan, ClosingTheSendingSideEndsTheCallAtOnce) {
  testlib::FakeHost host("127.0.5.7", {22});
  testlib::Agent agent;
  auto baseline = agent.status().running_routines();
  {
    Call call(agent);
    ASSERT_TRUE(call.stream->Write(start("127.0.5.0/24", 300)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    call.stream->WritesDone();
    StreamScanRpy r;
    EXPECT_FALSE(call.stream->Read(&r));
    auto s = call.stream->Finish();
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, testlib::bound(std::chrono::seconds(1)));
  }
  // Every task of the call ends promptly.
  auto until = std::chrono::steady_clock::now() + testlib::bound(std::chrono::seconds(2));
  server::ServerStatus st;
  do {
    st = agent.status();
  } while ((st.running_routines() != baseline || st.network_scans_req() != 0) &&
           std::chrono::steady_clock::now() < until);
  EXPECT_EQ(st.running_routines(), baseline);
  EXPECT_EQ(st.network_scans_req(), 0);
}

TEST(StreamScan, InterruptWhileStreamsRunStopsWithinASecond) {
  testlib::FakeHost host("127.0.6.9", {22});
  testlib::Agent agent;
  Call call(agent);
  ASSERT_TRUE(call.stream->Write(start("127.0.6.0/24")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.interrupt(testlib::bound(std::chrono::seconds(1))), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testlib::bound(std::chrono::seconds(1)));
  EXPECT_NE(agent.process().out().find("velkor server stopped\n"), std::string::npos);
  StreamScanRpy r;
  EXPECT_FALSE(call.stream->Read(&r));
  EXPECT_FALSE(call.stream->Finish().ok());
}

int countEntries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The agent's own threads (gRPC's pollers and executors carry names of their own).
int ownThreads(const std::string& proc) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(proc + "/task")) {
    std::string comm;
    std::getline(std::ifstream(e.path() / "comm"), comm);
    n += comm == "velkor";
  }
  return n;
}

TEST(StreamScan, SoakOfCallsThatEndMidScanLeavesNothingBehind) {
  testlib::FakeHost host("127.0.7.20", {22});
  testlib::Agent agent;
  const std::string proc = "/proc/" + std::to_string(agent.process().pid());
  auto baseline = agent.status();
  int threads = ownThreads(proc), fds = countEntries(proc + "/fd");
  auto stub = agent.stub();
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        grpc::ClientContext ctx;
        auto stream = stub->ScanNetworkStream(&ctx);
        stream->Write(start("127.0.7.0/24", 64));
        stream->Write(start("127.0.8.0/28"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * (i % 5)));
        if ((w + i) % 2) {
          ctx.TryCancel();
        } else {
          stream->WritesDone();
        }
        stream->Finish();
      }
    });
  }
  for (auto& t : workers) t.join();
  auto until = std::chrono::steady_clock::now() + testlib::bound(std::chrono::seconds(2));
  server::ServerStatus st;
  int nowThreads = 0, nowFds = 0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    st = agent.status();
    nowThreads = ownThreads(proc);
    nowFds = countEntries(proc + "/fd");
  } while ((st.running_routines() != baseline.running_routines() || nowFds > fds + 4) &&
           std::chrono::steady_clock::now() < until);
  EXPECT_EQ(st.running_routines(), baseline.running_routines());
  EXPECT_EQ(st.network_scans_req(), 0);
  EXPECT_EQ(nowThreads, threads);
  // Connections of the test's own channels may still be closing.
  EXPECT_LE(nowFds, fds + 4);
}

// ---- the request's optional fields on a stream ----

TEST(StreamScan, RejectedFieldsEndTheRangeWithTheirError) {
  testlib::Agent agent;
  Call call(agent);
  struct Case {
    std::string cidr;
    std::vector<uint32_t> ports;
    std::vector<std::string> exclude;
    int32_t interval;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.20.0/24", {70000}, {}, 0, R"({"Type":"extra_ports","Text":"70000"})"},
           {"127.0.21.0/24", {}, {"127.0.21.0/24", "nonsense"}, -1, R"({"Type":"exclusion","Text":"nonsense"})"},
           {"127.0.22.0/24", {445}, {}, -1, R"({"Type":"progress_interval_ms","Text":"-1"})"},
           {"127.0.23.0/33", {0}, {}, 0, R"({"Type":"CIDR address","Text":"127.0.23.0/33"})"},
       }) {
    auto req = start(c.cidr);
    for (uint32_t p : c.ports) req.mutable_args()->add_extra_ports(p);
    for (const auto& e : c.exclude) req.mutable_args()->add_exclude(e);
    req.mutable_args()->set_progress_interval_ms(c.interval);
    ASSERT_TRUE(call.stream->Write(req));
    auto r = call.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sts(), server::SCAN_ENDED);
    EXPECT_EQ(r->result().json(), ended(c.cidr, c.error));
  }
  EXPECT_TRUE(call.close().ok());
}

// One chunk of refusing addresses takes the probe's 2 s; the one host found then waits 1 s for
// its lookup (a name server that never answers), all of it under notices every 200 ms.
TEST(StreamScan, ProgressNoticesAtTheIntervalUntilTheEnd) {
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.1", &dns.sin_addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&dns), sizeof dns), 0);
  testlib::FakeHost host("127.0.24.30", {22});
  testlib::Agent agent;
  Call call(agent);
  auto req = start("127.0.24.0/27");
  req.mutable_args()->set_port_timeout(std::chrono::nanoseconds(std::chrono::seconds(1)).count());
  req.mutable_args()->set_progress_interval_ms(200);
  req.mutable_args()->add_exclude("127.0.24.16/30");
  ASSERT_TRUE(call.stream->Write(req));
  // A range that did not ask has no notices.
  ASSERT_TRUE(call.stream->Write(start("127.0.25.0/29")));
  std::vector<nlohmann::ordered_json> notices;
  int results = 0, ends = 0;
  bool progressedEnded = false;
  while (ends < 2) {
    auto r = call.next();
    ASSERT_TRUE(r);
    auto doc = nlohmann::ordered_json::parse(r->result().json());
    if (r->sts() == server::SCAN_ENDED) {
      ++ends;
      progressedEnded = progressedEnded || doc["cidr"] == "127.0.24.0/27";
    } else if (r->sts() == server::SCAN_RESULT) {
      EXPECT_EQ(doc["ip"], "127.0.24.30");
      ++results;
    } else {
      ASSERT_EQ(r->sts(), server::SCAN_PROGRESS);
      EXPECT_EQ(doc["cidr"], "127.0.24.0/27");
      EXPECT_FALSE(progressedEnded) << "a notice after its range's end";
      // The hosts reported so far are those this reader received.
      EXPECT_EQ(doc["found"], results);
      notices.push_back(doc);
    }
  }
  EXPECT_EQ(results, 1);
  ASSERT_GE(notices.size(), 10u);
  for (size_t i = 0; i < notices.size(); ++i) {
    const auto& n = notices[i];
    std::vector<std::string> keys;
    for (auto& [k, v] : n.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cidr", "probed", "total", "found", "elapsedMs"}));
    // 30 addresses less the 4 excluded.
    EXPECT_EQ(n["total"], 26);
    const int64_t due = 200 * static_cast<int64_t>(i + 1);
    EXPECT_GE(n["elapsedMs"].get<int64_t>(), due) << i;
    EXPECT_LT(n["elapsedMs"].get<int64_t>(), due + testlib::bound(100)) << i;
    if (i > 0) {
      EXPECT_GE(n["probed"].get<int>(), notices[i - 1]["probed"].get<int>());
    }
  }
  EXPECT_EQ(notices.front()["probed"], 0);
  EXPECT_EQ(notices.back()["probed"], 26);
  // Nothing follows the ends.
  EXPECT_FALSE(call.next(std::chrono::milliseconds(500)));
  EXPECT_TRUE(call.close().ok());
  close(silent);
}

}  // namespace
