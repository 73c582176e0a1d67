#pragma once
// The agent's gRPC server and the port it is reached on.
//
// On POSIX the agent accepts connections itself and hands gRPC only those that have sent their
// first bytes: a flood of connections opened and closed without a byte then costs an accept and a
// close each, never gRPC's setup of a connection on its single accepting thread, so a real caller
// is not queued behind them. The agent's own accept loop also outlives a shortage of descriptors
// (gRPC 1.51's stops accepting for good after one failed accept). Elsewhere gRPC listens itself.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "velkor/rpc/binding.h"
#include "velkor/utils/logger.h"

namespace velkor {

// Routes gRPC's log through the agent's hook (lines go on to gRPC's own writer). Once, at start.
void hookGrpcLog();

// The port of one server: opened before the server is built, started once it runs, stopped before
// it shuts down (gRPC would leak a connection handed to it after that).
class Listener {
 public:
  // host is an address as the listen check gives it ("127.0.0.1", "[::1]", "[::]" for every one).
  static common::Result<std::unique_ptr<Listener>> open(const std::string& host, int port,
                                                        grpc::ServerBuilder& builder,
                                                        std::shared_ptr<grpc::ServerCredentials> creds,
                                                        std::shared_ptr<LoggersT> log);
  ~Listener();
  // The port bound (the one asked for, or the system's choice for 0); 0 if the server has none.
  int port() const;
  void start();
  void stop();

  struct State;

 private:
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ListeningServer {
 public:
  // Registers the services on a builder; what it returns must outlive the server.
  using Configure = std::function<std::unique_ptr<Registration>(grpc::ServerBuilder&)>;

  ListeningServer(std::string host, int port, std::shared_ptr<grpc::ServerCredentials> creds, Configure configure,
                  std::shared_ptr<LoggersT> log);
  ~ListeningServer();

  // Builds and starts the server; if it could not listen, why (the system's or gRPC's words).
  common::Status start();
  int boundPort() const { return boundPort_; }
  // The server started; only after start() succeeded.
  grpc::Server& server() { return *server_; }
  // Stops accepting, then cancels every call in progress.
  void shutdown(std::chrono::system_clock::time_point deadline);

 private:
  void trimLoop();

  const std::string host_;
  int boundPort_;
  std::shared_ptr<grpc::ServerCredentials> creds_;
  Configure configure_;
  std::shared_ptr<LoggersT> log_;
  std::unique_ptr<Registration> registration_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread trim_;
};

}  // namespace velkor
