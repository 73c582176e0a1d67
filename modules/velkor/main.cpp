// velkor: the monitoring agent's gRPC server.

#include <grpcpp/grpcpp.h>

#include <asio/io_context.hpp>
#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "velkor/exporter/exporter.h"
#include "velkor/platform/entry.h"
#include "velkor/platform/interrupt.h"
#include "velkor/service/operations.h"
#include "velkor/rpc/binding.h"
#include "velkor/rpc/health.h"
#include "velkor/rpc/keepalive.h"
#include "velkor/rpc/limits.h"
#include "velkor/rpc/listening.h"
#include "velkor/rpc/reflection.h"
#include "velkor/rpc/tls.h"
#include "velkor/utils/budget.h"
#include "velkor/utils/listen.h"
#include "velkor/utils/logger.h"
#include "velkor/utils/tasks.h"
#include "velkor/utils/workers.h"

namespace {

// Work runs on a small fixed pool, whatever the number of calls or scans.
int workerThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u)); }

int agentMain(int argc, char** argv) {
  auto log = velkor::DebugLogger();

  int64_t port = 50051;
  std::string bind = "127.0.0.1";
  std::string metricsListen;
  common::FlagSet flags(argc > 0 ? argv[0] : "velkor");
  flags.int64Flag("p", &port, 50051, "gRPC server port (default: 50051)");
  flags.stringFlag("b", &bind, "127.0.0.1", "gRPC bind address (default: 127.0.0.1)");
  flags.stringFlag("metrics-listen", &metricsListen, "",
                   "host:port of the Prometheus metrics endpoint (default: none, no endpoint)");
  velkor::TlsFiles tls;
  velkor::defineTlsFlags(flags, tls);
  common::parseOrExit(flags, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (auto flagsOk = velkor::checkTlsFlags(tls); !flagsOk) common::exitWithUsage(flags, flagsOk.error().message());
  if (auto checked = velkor::checkTlsFiles(tls); !checked) {
    log->Error.Print(checked.error().message());
    return 2;
  }

  velkor::platform::prepareProcess();
  velkor::platform::captureInterrupt();
  velkor::installProtobufLogHandler();
  velkor::hookGrpcLog();
  velkor::skipLockOrderChecks();
  auto mainTask = velkor::tasks::enter();

  std::string address = bind + ":" + std::to_string(port);
  auto listenAt = velkor::checkListenAddress(address);
  if (!listenAt) {
    log->Error.Printf("failed to listen: %s", listenAt.error().message().c_str());
    return -1;
  }

  asio::io_context io;
  velkor::WorkerPool workers(io, workerThreads());

  std::unique_ptr<velkor::exporter::Endpoint> metricsEndpoint;
  if (!metricsListen.empty()) {
    auto started = velkor::exporter::StartEndpoint(metricsListen, io);
    if (!started) {
      log->Error.Printf("failed to listen: %s", started.error().message().c_str());
      return -1;
    }
    metricsEndpoint = std::move(started.value());
    log->Info.Printf("metrics endpoint listening on port %d", metricsEndpoint->port());
  }

  velkor::enableHealth();
  velkor::enableReflection();
  velkor::Server service(velkor::DebugLogger());
  auto configure = [&](grpc::ServerBuilder& builder) {
    // Requests over the limit are answered by the binding with its own text; the transport's bound is
    // only a backstop.
    builder.SetMaxReceiveMessageSize(static_cast<int>(2 * velkor::kMaxRequestBytes));
    velkor::applyKeepalive(builder);
    // One quota holds both bounds: the synchronous pool's threads and the connections' memory.
    grpc::ResourceQuota quota("velkor");
    velkor::capSyncPool(quota);
    velkor::applyConnectionLimits(builder, quota);
    return velkor::RegisterVelkorServer(builder, service, io);
  };
  const size_t colon = listenAt->rfind(':');
  velkor::ListeningServer server(listenAt->substr(0, colon), std::stoi(listenAt->substr(colon + 1)),
                                 velkor::serverCredentials(tls), configure, velkor::DebugLogger());
  if (auto started = server.start(); !started) {
    // The port may have been taken since the check: the check then names the system's error.
    auto again = velkor::checkListenAddress(address);
    const std::string why = again ? "listen tcp " + address + ": " + started.error().message()
                                  : again.error().message();
    log->Error.Printf("failed to listen: %s", why.c_str());
    return -1;
  }
  velkor::markServing(server.server());

  if (!tls.enabled() && !velkor::isLoopbackListen(*listenAt))
    log->Warning.Print(velkor::plaintextWarning(*listenAt));
  velkor::platform::reportListening();

  std::thread serve([&] {
    auto serveTask = velkor::tasks::enter();
    log->Info.Print("velkor server started");
    // Sized from the descriptor limit raised above.
    log->Info.Printf("budgets: %s", velkor::budgets::describe(velkor::budgets::figures()).c_str());
    server.wait();
  });

  velkor::platform::waitForInterrupt();
  velkor::markStopping(server.server());
  // Immediate stop: calls in flight are cancelled, not drained. The loop stops first, so that no
  // scan or probe run competes with the cancelling (each call finishes itself when cancelled), and
  // what it still holds is left to the system, so that the stop costs the same whatever is alive.
  workers.stop();
  server.shutdown(std::chrono::system_clock::now());
  serve.join();
  metricsEndpoint.reset();
  log->Info.Print("velkor server stopped");
  velkor::platform::endAgent(0);
}

}  // namespace

int main(int argc, char** argv) { return velkor::platform::runAgent(argc, argv, agentMain); }
