#pragma once
// The agent's gRPC server, kept listening. gRPC 1.51 gives up on its listening socket after one
// failed accept (the process out of descriptors, even for a moment): it logs "Failed accept4" and
// never accepts again, while the connections already open still answer. The log line is the only
// sign, so the agent hooks gRPC's log; once descriptors are free again it replaces the server by a
// new one on the same port (calls in progress then end) and goes on. The same thread gives freed
// memory back to the system every few seconds.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "velkor/server/binding.h"
#include "velkor/utils/logger.h"

namespace velkor {

// Routes gRPC's log through the agent's hook (other lines go on to gRPC's own writer). Once, at start.
void hookGrpcLog();

class ListeningServer {
 public:
  // One server, built and started on the given "host:port" with what the registration needs alive.
  struct Built {
    std::unique_ptr<Registration> registration;
    std::unique_ptr<grpc::Server> server;
    int boundPort = 0;
  };
  using Build = std::function<Built(const std::string& address)>;

  ListeningServer(std::string host, int port, Build build, std::shared_ptr<LoggersT> log);
  ~ListeningServer();

  // The first server; if it could not listen, why, in gRPC's words.
  common::Status start();
  int boundPort() const { return boundPort_; }
  // Returns once shutdown was called.
  void wait();
  // Runs fn on the current server, if there is one (e.g. to mark it stopping before the shutdown).
  void withCurrent(const std::function<void(grpc::Server&)>& fn);
  // Cancels every call in progress of the current server and stops replacing it.
  void shutdown(std::chrono::system_clock::time_point deadline);

 private:
  void recoverLoop();
  bool replace(const std::string& why);

  const std::string host_;
  int boundPort_;
  Build build_;
  std::shared_ptr<LoggersT> log_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Built current_;
  std::thread recovery_;
};

}  // namespace velkor
