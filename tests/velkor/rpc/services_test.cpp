// The standard services beside server.Velkor (health and reflection, called by hand-encoded
// messages) and the orderly stop on SIGTERM as on SIGINT.

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <set>

#include "agent.h"
#include "raw_stream.h"
#include "thread_count.h"
#include "timing.h"
#include "velkor/rpc/reflection.h"

namespace {

using testlib::Agent;
using testlib::lenField;
using testlib::RawStream;

constexpr char kCheck[] = "/grpc.health.v1.Health/Check";
constexpr char kWatch[] = "/grpc.health.v1.Health/Watch";
constexpr char kReflect[] = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
// HealthCheckResponse.status
constexpr uint64_t kServing = 1, kNotServing = 2, kServiceUnknown = 3;

struct Field {
  int num;
  uint64_t varint;    // a varint field's value
  std::string bytes;  // a length-delimited field's content
};

std::vector<Field> fieldsOf(const std::string& msg) {
  google::protobuf::UnknownFieldSet set;
  EXPECT_TRUE(set.ParseFromString(msg));
  std::vector<Field> out;
  for (int i = 0; i < set.field_count(); ++i) {
    const auto& f = set.field(i);
    const bool len = f.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED;
    out.push_back({f.number(), f.type() == google::protobuf::UnknownField::TYPE_VARINT ? f.varint() : 0,
                   len ? f.length_delimited() : ""});
  }
  return out;
}

// Every length-delimited field `num` of a message.
std::vector<std::string> bytesFields(const std::string& msg, int num) {
  std::vector<std::string> out;
  for (const auto& f : fieldsOf(msg)) {
    if (f.num == num) out.push_back(f.bytes);
  }
  return out;
}

uint64_t healthStatus(const std::string& reply) {
  for (const auto& f : fieldsOf(reply)) {
    if (f.num == 1) return f.varint;
  }
  return 0;  // absent: UNKNOWN
}

grpc::Status unary(const Agent& a, const std::string& path, const std::string& body, std::string* reply) {
  RawStream call(a.channel(), path, std::chrono::seconds(10));
  if (call.write(body) && call.writesDone()) call.read(reply);
  return call.finish();
}

TEST(Health, CheckAnswersForTheAgentAndNotFoundForOtherNames) {
  Agent agent;
  for (const std::string name : {"", "server.Velkor"}) {
    std::string reply;
    auto s = unary(agent, kCheck, name.empty() ? "" : lenField(1, name), &reply);
    ASSERT_TRUE(s.ok()) << name << ": " << s.error_message();
    EXPECT_EQ(healthStatus(reply), kServing) << name;
  }
  std::string reply;
  EXPECT_EQ(unary(agent, kCheck, lenField(1, "server.Other"), &reply).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(agent.interrupt(), 0);
}

TEST(Health, WatchOfAnUnknownNameSaysSo) {
  Agent agent;
  RawStream watch(agent.channel(), kWatch);
  ASSERT_TRUE(watch.write(lenField(1, "server.Other")));
  ASSERT_TRUE(watch.writesDone());
  std::string reply;
  ASSERT_TRUE(watch.read(&reply));
  EXPECT_EQ(healthStatus(reply), kServiceUnknown);
  EXPECT_EQ(agent.interrupt(), 0);
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, OpenWatchEndsAndTheAgentExitsAtOnce) {
  Agent agent;
  RawStream watch(agent.channel(), kWatch);
  ASSERT_TRUE(watch.write(lenField(1, "server.Velkor")));
  ASSERT_TRUE(watch.writesDone());
  std::string reply;
  ASSERT_TRUE(watch.read(&reply));
  EXPECT_EQ(healthStatus(reply), kServing);

  const auto t0 = std::chrono::steady_clock::now();
  const auto bound = testlib::bound(std::chrono::seconds(1));
  agent.process().signal(GetParam());
  // NOT_SERVING may or may not arrive before the call ends; nothing else may.
  while (watch.read(&reply)) EXPECT_EQ(healthStatus(reply), kNotServing);
  EXPECT_FALSE(watch.finish().ok());
  EXPECT_EQ(agent.process().wait(bound), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
  EXPECT_NE(agent.process().out().find("velkor server stopped\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST(Sigterm, CancelsCallsInFlightAndLogsTheStop) {
  testlib::StubbedAgent stub("sleep 30; echo '{}'\n");
  auto& agent = stub.agent();
  auto vstub = agent.stub();
  grpc::ClientContext unaryCtx, streamCtx;
  unaryCtx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  server::WinHostInfoArgs args;
  args.set_address("h");
  auto call = std::async(std::launch::async, [&] {
    server::JsonResult rsp;
    return vstub->GetWinHostInfo(&unaryCtx, args, &rsp);
  });
  auto stream = vstub->ScanNetworkStream(&streamCtx);
  server::StreamScanReq req;
  req.mutable_args()->set_net_cidr("127.0.14.0/24");
  ASSERT_TRUE(stream->Write(req));
  // Both calls are running in the agent.
  for (int i = 0; i < 100 && (agent.status().win_host_info_req() == 0 || agent.status().network_scans_req() == 0);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(agent.status().win_host_info_req(), 1);
  ASSERT_EQ(agent.status().network_scans_req(), 1);

  const auto t0 = std::chrono::steady_clock::now();
  const auto bound = testlib::bound(std::chrono::seconds(1));
  agent.process().signal(SIGTERM);
  EXPECT_EQ(agent.process().wait(bound), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
  EXPECT_NE(agent.process().out().find("velkor server stopped\n"), std::string::npos);
  EXPECT_FALSE(call.get().ok());
  server::StreamScanRpy rpy;
  while (stream->Read(&rpy)) {
  }
  EXPECT_FALSE(stream->Finish().ok());
}

// One request on a reflection stream, its reply.
std::string reflect(RawStream& s, int field, const std::string& value) {
  std::string reply;
  EXPECT_TRUE(s.write(lenField(field, value)));
  EXPECT_TRUE(s.read(&reply));
  return reply;
}

TEST(Reflection, ListsTheServicesAndDescribesServerVelkor) {
  Agent agent;
  RawStream s(agent.channel(), kReflect);
  ASSERT_TRUE(s.started());
  // list_services (7) -> list_services_response (6): repeated service (1) { name (1) }.
  auto listed = bytesFields(reflect(s, 7, ""), 6);
  ASSERT_EQ(listed.size(), 1u);
  std::set<std::string> names;
  for (const auto& svc : bytesFields(listed[0], 1)) {
    auto name = bytesFields(svc, 1);
    ASSERT_EQ(name.size(), 1u);
    names.insert(name[0]);
  }
  EXPECT_EQ(names, (std::set<std::string>{"server.Velkor", "grpc.health.v1.Health",
                                          "grpc.reflection.v1alpha.ServerReflection"}));

  // file_containing_symbol (4) -> file_descriptor_response (4): repeated file_descriptor_proto (1).
  auto files = bytesFields(reflect(s, 4, "server.Velkor"), 4);
  ASSERT_EQ(files.size(), 1u);
  auto protos = bytesFields(files[0], 1);
  ASSERT_FALSE(protos.empty());
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(protos[0]));
  EXPECT_EQ(file.name(), "velkor.proto");
  EXPECT_EQ(file.package(), "server");
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_EQ(file.service(0).name(), "Velkor");
  std::vector<std::string> methods;
  for (const auto& m : file.service(0).method()) methods.push_back(m.name());
  EXPECT_EQ(methods,
            (std::vector<std::string>{"GetServerStatus", "GetAgentHostInfo", "GetAgentMetrics", "GetWinHostInfo",
                                      "GetWinHostMetrics", "ScanNetwork", "ScanNetworkStream"}));
  const auto& stream = file.service(0).method(6);
  EXPECT_TRUE(stream.client_streaming() && stream.server_streaming());
  ASSERT_TRUE(s.writesDone());
  EXPECT_TRUE(s.finish().ok());
  EXPECT_EQ(agent.interrupt(), 0);
}

TEST(Reflection, AFloodOfStreamsTakesNoMoreThreadsThanTheCap) {
  Agent agent;
  const int before = testlib::threadsOf(agent.process().pid());
  std::vector<std::unique_ptr<RawStream>> streams;
  int answered = 0;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<RawStream>(agent.channel(), kReflect, std::chrono::seconds(10)));
    std::string reply;
    if (streams.back()->write(lenField(7, "")) && streams.back()->read(&reply)) {
      ++answered;
      continue;
    }
    auto s = streams.back()->finish();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << i << ": " << s.error_message();
  }
  EXPECT_GT(answered, 0);
  EXPECT_LE(answered, velkor::kSyncThreads);
  const int during = testlib::threadsOf(agent.process().pid());
  EXPECT_LE(during - before, velkor::kSyncThreads)
      << before << " threads before, " << during << " with the streams";
  // The agent's own calls and the health service are callbacks: they do not wait for the pool.
  EXPECT_TRUE(agent.status().healthy());
  std::string reply;
  EXPECT_TRUE(unary(agent, kCheck, "", &reply).ok());
  // Streams that end give their threads back (a thread returns to the pool a moment after its
  // stream's status is sent).
  for (auto& s : streams) {
    if (s->finished()) continue;
    EXPECT_TRUE(s->writesDone());
    EXPECT_TRUE(s->finish().ok());
  }
  streams.clear();
  bool servedAgain = false;
  for (int i = 0; i < 50 && !servedAgain; ++i) {
    RawStream again(agent.channel(), kReflect);
    servedAgain = again.write(lenField(7, "")) && again.read(&reply);
    if (!servedAgain) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(servedAgain);
  EXPECT_EQ(agent.interrupt(), 0);
}

TEST(Reflection, OpenStreamsDoNotDelayTheStop) {
  Agent agent;
  std::vector<std::unique_ptr<RawStream>> streams;
  for (int i = 0; i < velkor::kSyncThreads; ++i) {
    streams.push_back(std::make_unique<RawStream>(agent.channel(), kReflect));
    std::string reply;
    streams.back()->write(lenField(7, ""));
    streams.back()->read(&reply);
  }
  const auto t0 = std::chrono::steady_clock::now();
  const auto bound = testlib::bound(std::chrono::seconds(1));
  agent.process().signal(SIGTERM);
  EXPECT_EQ(agent.process().wait(bound), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
}

}  // namespace
