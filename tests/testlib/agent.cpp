#include "agent.h"

#include <signal.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testlib {

std::string velkorPath() { return VELKOR_BIN; }

Agent::Agent(std::vector<std::string> extraArgs, std::string program, std::map<std::string, std::string> env,
             std::vector<std::string> launcher) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = freePort();
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {program, "-p", std::to_string(port)});
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    child_ = std::make_unique<Child>(argv, env);
    if (child_->waitForOutput("velkor server started", std::chrono::seconds(20))) {
      address_ = "127.0.0.1:" + std::to_string(port);
      return;
    }
    child_->wait(std::chrono::seconds(2));
  }
  throw std::runtime_error("agent did not start: " + child_->err());
}

Agent::~Agent() {
  if (!child_) return;
  const std::string err = child_->err();
  for (const char* mark :
       {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "}) {
    if (err.find(mark) != std::string::npos) {
      ADD_FAILURE() << "the agent printed a sanitizer report:\n" << err;
      return;
    }
  }
}

std::shared_ptr<grpc::Channel> Agent::channel() const {
  return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
}

std::unique_ptr<server::Velkor::Stub> Agent::stub() const { return server::Velkor::NewStub(channel()); }

int Agent::interrupt(std::chrono::milliseconds timeout) {
  child_->signal(SIGINT);
  return child_->wait(timeout);
}

server::ServerStatus Agent::status() const {
  server::ServerStatus st;
  auto ctx = deadline(10);
  auto s = stub()->GetServerStatus(ctx.get(), server::ServerStatusArgs(), &st);
  if (!s.ok()) throw std::runtime_error("status call failed: " + s.error_message());
  return st;
}

grpc::Status Agent::agentMetrics(int type, int32_t statIntervalMs, std::string* json) const {
  server::AgentHostMetricsArgs req;
  req.set_metric_type(static_cast<server::MetricTypes>(type));
  req.set_stat_interval_ms(statIntervalMs);
  server::JsonResult rsp;
  auto ctx = deadline(60);
  auto s = stub()->GetAgentMetrics(ctx.get(), req, &rsp);
  *json = rsp.json();
  return s;
}

std::string Agent::agentInfo() const {
  server::JsonResult rsp;
  auto ctx = deadline(60);
  auto s = stub()->GetAgentHostInfo(ctx.get(), {}, &rsp);
  EXPECT_TRUE(s.ok()) << s.error_message();
  return rsp.json();
}

StubbedAgent::StubbedAgent(const std::string& script, std::vector<std::string> launcher,
                           std::vector<std::string> extraArgs, const std::string& probe) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/velkor-stub.XXXXXX";
  dir_ = mkdtemp(tmpl);
  fs::copy_file(velkorPath(), dir_ + "/velkor");
  std::ofstream(dir_ + "/" + probe) << "#!/bin/sh\n" << script;
  fs::permissions(dir_ + "/" + probe, fs::perms::owner_all);
  agent_ = std::make_unique<Agent>(std::move(extraArgs), dir_ + "/velkor", std::map<std::string, std::string>{},
                                   std::move(launcher));
}

StubbedAgent::~StubbedAgent() {
  agent_.reset();
  std::filesystem::remove_all(dir_);
}

std::unique_ptr<grpc::ClientContext> deadline(int seconds) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return ctx;
}

}  // namespace testlib
