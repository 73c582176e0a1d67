// The binding with the not-implemented base alone, in this process: every method of the schema
// answers that it is not implemented, and the per-method figures know the schema's methods.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

#include "velkor.grpc.pb.h"
#include "velkor/rpc/binding.h"
#include "velkor/utils/figures.h"
#include "velkor/utils/workers.h"

namespace {

std::vector<std::string> schemaMethods() {
  const auto* service = server::ServerStatus::descriptor()->file()->FindServiceByName("Velkor");
  std::vector<std::string> names;
  for (int i = 0; i < service->method_count(); ++i) names.push_back(service->method(i)->name());
  return names;
}

TEST(UnimplementedVelkorServer, EveryMethodAnswersThatItIsNotImplemented) {
  velkor::UnimplementedVelkorServer base;
  asio::io_context io;
  velkor::WorkerPool workers(io, 1);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto reg = velkor::RegisterVelkorServer(builder, base, io);
  auto grpcServer = builder.BuildAndStart();
  ASSERT_NE(port, 0);
  auto stub = server::Velkor::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  using Call = std::function<grpc::Status(grpc::ClientContext*)>;
  server::JsonResult json;
  const struct {
    std::string method;
    Call call;
  } cases[] = {
      {"GetServerStatus",
       [&](auto* c) {
         server::ServerStatus r;
         return stub->GetServerStatus(c, {}, &r);
       }},
      {"GetAgentHostInfo", [&](auto* c) { return stub->GetAgentHostInfo(c, {}, &json); }},
      {"GetAgentMetrics", [&](auto* c) { return stub->GetAgentMetrics(c, {}, &json); }},
      {"GetWinHostInfo", [&](auto* c) { return stub->GetWinHostInfo(c, {}, &json); }},
      {"GetWinHostMetrics", [&](auto* c) { return stub->GetWinHostMetrics(c, {}, &json); }},
      {"ScanNetwork", [&](auto* c) { return stub->ScanNetwork(c, {}, &json); }},
      {"ScanNetworkStream",
       [&](auto* c) {
         auto stream = stub->ScanNetworkStream(c);
         stream->WritesDone();
         return stream->Finish();
       }},
  };
  std::vector<std::string> asked;
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status s = c.call(&ctx);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.method;
    EXPECT_EQ(s.error_message(), "method " + c.method + " not implemented");
    asked.push_back(c.method);
  }
  EXPECT_EQ(asked, schemaMethods()) << "a method of the schema without its case here";

  // The figures list the schema's methods in its order, each with its one answer counted.
  std::vector<std::string> counted;
  for (const auto& [name, f] : velkor::figures::methods()) {
    counted.push_back(name);
    EXPECT_EQ(f->finished[grpc::StatusCode::UNIMPLEMENTED].load(), 1u) << name;
    EXPECT_EQ(f->inProgress.load(), 0) << name;
  }
  EXPECT_EQ(counted, schemaMethods());

  grpcServer->Shutdown(std::chrono::system_clock::now());
  workers.stop();
}

}  // namespace
