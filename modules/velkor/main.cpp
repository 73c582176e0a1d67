// velkor: the monitoring agent's gRPC server.

#include <grpcpp/grpcpp.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "velkor/platform/entry.h"
#include "velkor/platform/interrupt.h"
#include "velkor/server.h"
#include "velkor/server/binding.h"
#include "velkor/utils/listen.h"
#include "velkor/utils/logger.h"
#include "velkor/utils/tasks.h"

namespace {

// Work runs on a small fixed pool, whatever the number of calls or scans.
int workerThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u)); }

int agentMain(int argc, char** argv) {
  auto log = velkor::DebugLogger();

  int64_t port = 50051;
  std::string bind = "127.0.0.1";
  common::FlagSet flags(argc > 0 ? argv[0] : "velkor");
  flags.int64Flag("p", &port, 50051, "gRPC server port (default: 50051)");
  flags.stringFlag("b", &bind, "127.0.0.1", "gRPC bind address (default: 127.0.0.1)");
  common::parseOrExit(flags, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  velkor::platform::prepareProcess();
  velkor::platform::captureInterrupt();
  velkor::installProtobufLogHandler();
  auto mainTask = velkor::tasks::enter();

  std::string address = bind + ":" + std::to_string(port);
  auto listenAt = velkor::checkListenAddress(address);
  if (!listenAt) {
    log->Error.Printf("failed to listen: %s", listenAt.error().message().c_str());
    return -1;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0, n = workerThreads(); i < n; ++i) workers.emplace_back([&io] { io.run(); });
  auto stopWorkers = [&] {
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
  };

  grpc::ServerBuilder builder;
  int boundPort = 0;
  builder.AddListeningPort(*listenAt, grpc::InsecureServerCredentials(), &boundPort);
  // A second agent must not share our port silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Requests over the limit are answered by the binding with its own text; the transport's bound is
  // only a backstop.
  builder.SetMaxReceiveMessageSize(static_cast<int>(2 * velkor::kMaxRequestBytes));

  velkor::Server service(velkor::DebugLogger());
  auto registration = velkor::RegisterVelkorServer(builder, service, io);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || boundPort == 0) {
    log->Error.Printf("failed to listen: listen tcp %s: bind: address not available or in use", address.c_str());
    stopWorkers();
    return -1;
  }

  velkor::platform::reportListening();

  std::thread serve([&] {
    auto serveTask = velkor::tasks::enter();
    log->Info.Print("velkor server started");
    server->Wait();
  });

  velkor::platform::waitForInterrupt();
  // Immediate stop: calls in flight are cancelled, not drained.
  server->Shutdown(std::chrono::system_clock::now());
  serve.join();
  stopWorkers();
  log->Info.Print("velkor server stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return velkor::platform::runAgent(argc, argv, agentMain); }
