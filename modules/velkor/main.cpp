// velkor: the monitoring agent's gRPC server.

#include <grpcpp/grpcpp.h>

#include <asio/io_context.hpp>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "velkor/exporter/exporter.h"
#include "velkor/platform/entry.h"
#include "velkor/platform/hangup.h"
#include "velkor/platform/interrupt.h"
#include "velkor/platform/process.h"
#include "velkor/probes/winprobe.h"
#include "velkor/remote/probe.h"
#include "velkor/service/operations.h"
#include "velkor/rpc/binding.h"
#include "velkor/rpc/engine.h"
#include "velkor/rpc/health.h"
#include "velkor/rpc/keepalive.h"
#include "velkor/rpc/limits.h"
#include "velkor/rpc/listening.h"
#include "velkor/rpc/reflection.h"
#include "velkor/rpc/tls.h"
#include "velkor/scan/pace.h"
#include "velkor/utils/budget.h"
#include "velkor/utils/listen.h"
#include "velkor/utils/logger.h"
#include "velkor/utils/tasks.h"
#include "velkor/utils/workers.h"

namespace {

// Work runs on a small fixed pool, whatever the number of calls or scans.
int workerThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u)); }

// The command line; a wrong one ends the program with its usage.
struct Options {
  int64_t port = 50051;
  std::string bind = "127.0.0.1";
  std::string metricsListen;
  int64_t maxConnects = 0;
  velkor::TlsFiles tls;
  std::string winrmCa;
  std::string probeConfig;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  common::FlagSet flags(argc > 0 ? argv[0] : "velkor");
  flags.int64Flag("p", &o.port, 50051, "gRPC server port (default: 50051)");
  flags.stringFlag("b", &o.bind, "127.0.0.1", "gRPC bind address (default: 127.0.0.1)");
  flags.stringFlag("metrics-listen", &o.metricsListen, "",
                   "host:port of the Prometheus metrics endpoint (default: none, no endpoint)");
  flags.int64Flag("max-connects-per-second", &o.maxConnects, 0,
                  "connection attempts per second that all scans together may start (default: 0, no cap)");
  velkor::defineTlsFlags(flags, o.tls);
  flags.stringFlag("winrm-ca", &o.winrmCa, "", std::string(velkor::probes::kWinrmCaUsage));
  flags.stringFlag("probe-config", &o.probeConfig, "",
                   "the modules of /probe on the metrics endpoint, a YAML `FILE` (default: none, no /probe)");
  common::parseOrExit(flags, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (auto tlsFlags = velkor::checkTlsFlags(o.tls); !tlsFlags)
    common::exitWithUsage(flags, tlsFlags.error().message());
  if (!o.probeConfig.empty() && o.metricsListen.empty())
    common::exitWithUsage(flags, "-probe-config needs -metrics-listen");
  if (o.maxConnects < 0 || o.maxConnects > std::numeric_limits<int32_t>::max()) {
    common::exitWithUsage(flags, "invalid value \"" + std::to_string(o.maxConnects) +
                                     "\" for flag -max-connects-per-second: " +
                                     (o.maxConnects < 0 ? "negative" : "value out of range"));
  }
  return o;
}

// What the whole process sets once, before it serves.
void prepareProcess() {
  velkor::platform::prepareProcess();
  velkor::platform::captureInterrupt();
  // Caught even without a probe configuration, so that the unit's reload never ends the agent.
  velkor::platform::captureHangup();
  velkor::installProtobufLogHandler();
  velkor::hookGrpcLog();
  velkor::skipLockOrderChecks();
  velkor::useLeanEventEngine();
}

// The gRPC server's settings and the service, as the listener builds the server.
std::unique_ptr<velkor::Registration> configureServer(grpc::ServerBuilder& builder, velkor::Server& service,
                                                      asio::io_context& io) {
  // Requests over the limit are answered by the binding with its own text; the transport's bound is
  // only a backstop.
  builder.SetMaxReceiveMessageSize(static_cast<int>(2 * velkor::kMaxRequestBytes));
  velkor::applyKeepalive(builder);
  // One quota holds both bounds: the synchronous pool's threads and the connections' memory.
  grpc::ResourceQuota quota("velkor");
  velkor::capSyncPool(quota);
  velkor::applyConnectionLimits(builder, quota);
  return velkor::RegisterVelkorServer(builder, service, io);
}

// Why the server could not listen on address. The port may have been taken since the check: the
// check then names the system's error.
std::string listenFailure(const std::string& address, const common::Error& started) {
  auto again = velkor::checkListenAddress(address);
  return again ? "listen tcp " + address + ": " + started.message() : again.error().message();
}

// /probe's reload at each SIGHUP: a bad file keeps the configuration in use.
std::function<void()> reloadOnHangup(velkor::remote::ProbeService* probe, const std::string& file,
                                     std::shared_ptr<velkor::LoggersT> log) {
  if (!probe) return [log] { log->Info.Print("SIGHUP: nothing to reload without -probe-config"); };
  return [probe, file, log] {
    auto loaded = velkor::remote::loadProbeConfig(file);
    if (!loaded) {
      log->Error.Printf("reload kept the previous probe configuration: %s", loaded.error().message().c_str());
      return;
    }
    probe->replace(std::move(*loaded));
    log->Info.Printf("probe configuration reloaded from %s", file.c_str());
  };
}

// Serves until the console interrupt, then stops at once: calls in flight are cancelled, not
// drained. The loop stops first, so that no scan or probe run competes with the cancelling (each
// call finishes itself when cancelled), and what it still holds is left to the system, so that the
// stop costs the same whatever is alive.
void serveUntilInterrupt(velkor::ListeningServer& server, velkor::WorkerPool& workers, velkor::LoggersT& log,
                         const std::function<void()>& reload) {
  // The serving counts as a running routine, as a thread of its own once did.
  auto serveTask = velkor::tasks::enter();
  log.Info.Print("velkor server started");
  // Sized from the descriptor limit raised at start; the connect rate's cap beside them.
  const int32_t cap = velkor::scan::connectRateCap();
  log.Info.Printf("budgets: %s, connects per second %s",
                  velkor::budgets::describe(velkor::budgets::figures()).c_str(),
                  cap > 0 ? std::to_string(cap).c_str() : "no cap");
  velkor::platform::waitForInterrupt(reload);
  velkor::markStopping(server.server());
  workers.stop();
  // Nothing starts a probe run once the loop stopped: those still running end with the agent.
  velkor::platform::endChildren();
  server.shutdown(std::chrono::system_clock::now());
}

int agentMain(int argc, char** argv) {
  auto log = velkor::DebugLogger();
  const Options opts = parseOptions(argc, argv);
  if (auto checked = velkor::checkTlsFiles(opts.tls); !checked) {
    log->Error.Print(checked.error().message());
    return 2;
  }
  if (auto checked = velkor::checkWinrmCa(opts.winrmCa); !checked) {
    log->Error.Print(checked.error().message());
    return 2;
  }
  velkor::probes::setWinrmCa(opts.winrmCa);
  std::optional<velkor::remote::ProbeConfig> modules;
  if (!opts.probeConfig.empty()) {
    auto loaded = velkor::remote::loadProbeConfig(opts.probeConfig);
    if (!loaded) {
      log->Error.Print(loaded.error().message());
      return 2;
    }
    modules = std::move(*loaded);
  }
  prepareProcess();
  velkor::scan::setConnectRateCap(static_cast<int32_t>(opts.maxConnects));
  auto mainTask = velkor::tasks::enter();

  const std::string address = opts.bind + ":" + std::to_string(opts.port);
  auto listenAt = velkor::checkListenAddress(address);
  if (!listenAt) {
    log->Error.Printf("failed to listen: %s", listenAt.error().message().c_str());
    return -1;
  }

  asio::io_context io;
  velkor::WorkerPool workers(io, workerThreads());

  std::unique_ptr<velkor::remote::ProbeService> probeService;
  if (modules) probeService = std::make_unique<velkor::remote::ProbeService>(io, std::move(*modules), log);
  std::unique_ptr<velkor::exporter::Endpoint> metricsEndpoint;
  if (!opts.metricsListen.empty()) {
    auto started = velkor::exporter::StartEndpoint(opts.metricsListen, io, probeService.get());
    if (!started) {
      log->Error.Printf("failed to listen: %s", started.error().message().c_str());
      return -1;
    }
    metricsEndpoint = std::move(started.value());
    log->Info.Printf("metrics endpoint listening on port %d", metricsEndpoint->port());
  }
  if (probeService && !velkor::isLoopbackListen(opts.metricsListen))
    log->Warning.Printf(
        "the metrics endpoint on %s has no authentication: whoever reaches it can make the agent log in "
        "to the allowed targets of %s",
        opts.metricsListen.c_str(), opts.probeConfig.c_str());
  auto reload = reloadOnHangup(probeService.get(), opts.probeConfig, log);

  velkor::enableHealth();
  velkor::enableReflection();
  velkor::Server service(velkor::DebugLogger());
  // A reload that finds the files unusable says so once, until they are usable again.
  auto tlsCredentials = velkor::serverCredentials(opts.tls, velkor::kTlsReloadSeconds,
                                                  [log](bool problem, const std::string& text) {
                                                    if (problem) log->Error.Print(text);
                                                    else log->Info.Print(text);
                                                  });
  const size_t colon = listenAt->rfind(':');
  velkor::ListeningServer server(
      listenAt->substr(0, colon), std::stoi(listenAt->substr(colon + 1)), tlsCredentials,
      [&](grpc::ServerBuilder& builder) { return configureServer(builder, service, io); }, velkor::DebugLogger());
  if (auto started = server.start(); !started) {
    log->Error.Printf("failed to listen: %s", listenFailure(address, started.error()).c_str());
    return -1;
  }
  velkor::markServing(server.server());
  if (!opts.tls.enabled() && !velkor::isLoopbackListen(*listenAt))
    log->Warning.Print(velkor::plaintextWarning(*listenAt));
  velkor::platform::reportListening();

  serveUntilInterrupt(server, workers, *log, reload);
  metricsEndpoint.reset();
  log->Info.Print("velkor server stopped");
  velkor::platform::endAgent(0);
}

}  // namespace

int main(int argc, char** argv) { return velkor::platform::runAgent(argc, argv, agentMain); }
