#pragma once
// The built agent, started on a free loopback port, and a gRPC client for it.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "velkor.grpc.pb.h"

namespace testlib {

// Path of the built velkor (set by the build).
std::string velkorPath();

class Agent {
 public:
  // Starts `program` (default: the built velkor) with -p <free port> and extra args, and waits for
  // its start line.
  // launcher: a program that starts the agent, e.g. {"prlimit", "--nofile=64:64", "--"}.
  explicit Agent(std::vector<std::string> extraArgs = {}, std::string program = velkorPath(),
                 std::map<std::string, std::string> env = {}, std::vector<std::string> launcher = {});
  // Fails the running test if the agent printed a sanitizer report, whenever it came.
  ~Agent();

  const std::string& address() const { return address_; }
  std::unique_ptr<server::Velkor::Stub> stub() const;
  std::shared_ptr<grpc::Channel> channel() const;
  Child& process() { return *child_; }
  // SIGINT, then the exit code (-1 if it did not end within the timeout).
  int interrupt(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  server::ServerStatus status() const;
  // GetAgentMetrics of metric `type` over statIntervalMs; the reply's document goes to *json.
  grpc::Status agentMetrics(int type, int32_t statIntervalMs, std::string* json) const;
  // GetAgentHostInfo's document; a failed call fails the running test.
  std::string agentInfo() const;

 private:
  std::string address_;
  std::unique_ptr<Child> child_;
};

// A copy of the agent in a folder of its own, beside a stub probe written as a shell script (the
// file `probe`), started with extraArgs.
class StubbedAgent {
 public:
  explicit StubbedAgent(const std::string& script, std::vector<std::string> launcher = {},
                        std::vector<std::string> extraArgs = {}, const std::string& probe = "wmifacts");
  ~StubbedAgent();
  Agent& agent() { return *agent_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<Agent> agent_;
};

// A context whose deadline is `seconds` from now.
std::unique_ptr<grpc::ClientContext> deadline(int seconds);

}  // namespace testlib
