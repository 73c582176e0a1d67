#pragma once
// The agent's one service object: the request counters and the operations of server.Velkor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velkor/rpc/binding.h"
#include "velkor/scan/arguments.h"
#include "velkor/utils/logger.h"

namespace velkor {

class Server : public UnimplementedVelkorServer {
 public:
  explicit Server(std::shared_ptr<LoggersT> logger) : logger(std::move(logger)) {}

  asio::awaitable<RpcResult<server::ServerStatus>> GetServerStatus(const server::ServerStatusArgs&) override;
  asio::awaitable<RpcResult<server::JsonResult>> GetAgentHostInfo(const server::AgentHostInfoArgs&) override;
  asio::awaitable<RpcResult<server::JsonResult>> GetAgentMetrics(const server::AgentHostMetricsArgs&) override;
  asio::awaitable<RpcResult<server::JsonResult>> GetWinHostInfo(const server::WinHostInfoArgs&,
                                                                scan::Stop callerGone) override;
  asio::awaitable<RpcResult<server::JsonResult>> GetWinHostMetrics(const server::WinHostMetricsArgs&,
                                                                   scan::Stop callerGone) override;
  asio::awaitable<RpcResult<server::JsonResult>> ScanNetwork(const server::ScanNetworkArgs&,
                                                             scan::Context ctx) override;
  asio::awaitable<RpcResult<common::Unit>> ScanNetworkStream(ScanStream& stream, scan::Context ctx) override;

  std::shared_ptr<LoggersT> logger;  // no operation writes to it
  // Operations running now, per kind, as GetServerStatus reports them: each counts from its start
  // until the operation returns, so a host question whose caller gave up counts until its probe
  // ends. The endpoint's velkor_calls_in_progress (figures::MethodFigures) counts calls until they
  // are answered instead.
  std::atomic<int32_t> agentHostInfoReq{0};
  std::atomic<int32_t> agentHostMetricsReq{0};
  std::atomic<int32_t> winHostMetricsReq{0};
  std::atomic<int32_t> winHostInfoReq{0};
  std::atomic<int32_t> networkScansReq{0};
};

// The Windows probe's name for a metric kind it measures; nullopt for the others.
std::optional<std::string> probeMetricName(int32_t metricType);
// The enumeration's name, or the number in decimal when it has none.
std::string metricTypeText(int32_t metricType);

// The request's optional scan fields, as the scanner checks them.
scan::ScanFields scanFieldsOf(const server::ScanNetworkArgs& args);

// Adds one to a counter for the life of an operation, whichever way it ends.
class InProgress {
 public:
  explicit InProgress(std::atomic<int32_t>& c) : c_(c) { c_.fetch_add(1); }
  ~InProgress() { c_.fetch_sub(1); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  std::atomic<int32_t>& c_;
};

}  // namespace velkor
