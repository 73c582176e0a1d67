#include "velkor/server.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <variant>

#include "velkor/localstatus/statuswin.h"
#include "velkor/metrics/ownprobe.h"
#include "velkor/metrics/winmetrics.h"
#include "velkor/platform/process.h"
#include "velkor/scan/streamscan.h"
#include "velkor/scan/scan.h"
#include "velkor/utils/figures.h"
#include "velkor/utils/tasks.h"

namespace velkor {
namespace {

server::JsonResult jsonResult(std::string text) {
  server::JsonResult r;
  r.set_json(std::move(text));
  return r;
}

// One range started on a stream; its table entry is removed only by its own end.
struct RangeEntry {
  scan::AbortSignal abort;
};

struct RangeEnd {
  std::shared_ptr<RangeEntry> entry;
  scan::SmartScanNetworkEnded ended;
};
using StreamItem = std::variant<scan::IpResult, RangeEnd>;

// How a ScanNetworkStream call ends: the peer closed its side (the call ends OK), or the reader's
// failed receive or the writer's failed send.
using CallEnd = std::variant<EndOfStream, RpcError>;

// One ScanNetworkStream call: the command reader, the reply writer and the range tasks. The table
// of running ranges is touched only on the call's strand.
struct StreamScanCall {
  StreamScanCall(asio::strand<asio::any_io_executor> s, std::shared_ptr<ScanStream> st, scan::Context c)
      : strand(s), stream(std::move(st)), items(s, 0), ended(s, 2), ctx(std::move(c)) {}

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<ScanStream> stream;
  std::map<std::string, std::shared_ptr<RangeEntry>> runningScans;
  // Records and range ends, handed over without buffer so that the writer sets the pace.
  asio::experimental::concurrent_channel<void(asio::error_code, StreamItem)> items;
  // The first way the call ends.
  asio::experimental::concurrent_channel<void(asio::error_code, CallEnd)> ended;
  scan::Context ctx;  // its stop: the call is over, every probe and lookup ends
};

asio::awaitable<void> rangeTask(std::shared_ptr<StreamScanCall> call, std::shared_ptr<RangeEntry> entry,
                                server::ScanNetworkArgs args) {
  auto task = tasks::enter();
  InProgress running(figures::scans().rangesInProgress);
  auto timeout = scan::effectivePortTimeout(args.port_timeout());
  scan::ResultSink sink = [call](scan::IpResult r) -> asio::awaitable<bool> {
    // Named values across co_await (CONTRIBUTING.md, "Compiler and library pitfalls").
    StreamItem item(std::move(r));
    asio::error_code ec;
    co_await call->items.async_send(asio::error_code{}, std::move(item),
                                    asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  scan::RangeJob job{.cidr = args.net_cidr(),
                     .parallelIps = scan::effectiveParallelIps(args.parallel_ips()),
                     .portTimeout = timeout,
                     .resolveTimeout = timeout,
                     .abort = entry->abort,
                     .results = std::move(sink)};
  auto end = co_await scan::SmartScanNetwork(call->ctx, std::move(job));
  if (call->ctx.stop.requested()) co_return;
  StreamItem item(RangeEnd{entry, std::move(end)});
  asio::error_code ec;
  co_await call->items.async_send(asio::error_code{}, std::move(item),
                                  asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> commandReader(std::shared_ptr<StreamScanCall> call) {
  auto task = tasks::enter();
  for (;;) {
    auto got = co_await call->stream->Recv();
    auto* req = std::get_if<server::StreamScanReq>(&got);
    if (req == nullptr) {
      CallEnd end = EndOfStream{};
      if (auto* err = std::get_if<RpcError>(&got)) end = std::move(*err);
      call->ended.try_send(asio::error_code{}, std::move(end));
      co_return;
    }
    // A command without args acts on the empty range text.
    const server::ScanNetworkArgs& args = req->args();
    const std::string& cidr = args.net_cidr();
    switch (req->cmd()) {
      case server::START_SCAN: {
        if (call->runningScans.count(cidr)) break;
        auto entry = std::make_shared<RangeEntry>();
        call->runningScans.emplace(cidr, entry);
        asio::co_spawn(call->strand, rangeTask(call, entry, args), asio::detached);
        break;
      }
      case server::ABORT_SCAN: {
        auto it = call->runningScans.find(cidr);
        if (it == call->runningScans.end()) break;
        // Requested once: a scan past its last address never reads it, and nobody waits for it.
        it->second->abort.request();
        call->runningScans.erase(it);
        break;
      }
      default: break;
    }
  }
}

asio::awaitable<void> replyWriter(std::shared_ptr<StreamScanCall> call) {
  auto task = tasks::enter();
  for (;;) {
    // redirect_error, not as_tuple: a non-trivial payload (CONTRIBUTING.md, "Compiler and library pitfalls").
    asio::error_code ec;
    StreamItem item = co_await call->items.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    server::StreamScanRpy rpy;
    common::Result<std::string> doc = std::string();
    if (auto* host = std::get_if<scan::IpResult>(&item)) {
      rpy.set_sts(server::SCAN_RESULT);
      doc = scan::toJson(*host);
    } else {
      auto& end = std::get<RangeEnd>(item);
      auto it = call->runningScans.find(end.ended.Cidr);
      if (it != call->runningScans.end() && it->second == end.entry) call->runningScans.erase(it);
      rpy.set_sts(server::SCAN_ENDED);
      doc = scan::toJson(end.ended);
    }
    rpy.mutable_result()->set_json(doc.ok() ? doc.value() : "{}");
    auto sent = co_await call->stream->Send(rpy);
    if (!sent.ok()) {
      CallEnd end = RpcError{grpc::StatusCode::UNKNOWN, sent.error().message()};
      call->ended.try_send(asio::error_code{}, std::move(end));
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<RpcResult<server::ServerStatus>> Server::GetServerStatus(const server::ServerStatusArgs&) {
  server::ServerStatus st;
  st.set_healthy(true);
  st.set_agent_host_info_req(agentHostInfoReq.load());
  st.set_agent_host_metrics_req(agentHostMetricsReq.load());
  st.set_win_host_metrics_req(winHostMetricsReq.load());
  st.set_win_host_info_req(winHostInfoReq.load());
  st.set_network_scans_req(networkScansReq.load());
  st.set_running_routines(static_cast<int32_t>(std::clamp<int64_t>(tasks::live(), 1, INT32_MAX)));
  co_return st;
}

std::optional<std::string> probeMetricName(int32_t metricType) {
  switch (metricType) {
    case server::WIN_LOGICAL_DISKS:
    case server::WIN_CPU_METRICS:
    case server::WIN_MEM_METRICS:
    case server::WIN_LOAD_METRICS: return server::MetricTypes_Name(static_cast<server::MetricTypes>(metricType));
    default: return std::nullopt;
  }
}

std::string metricTypeText(int32_t metricType) {
  if (server::MetricTypes_IsValid(metricType))
    return server::MetricTypes_Name(static_cast<server::MetricTypes>(metricType));
  return std::to_string(metricType);
}

namespace {

// Arguments of awaited calls are named values (CONTRIBUTING.md, "Compiler and library pitfalls").

// One run of the probe; its document is the reply, its failure the call's error.
asio::awaitable<RpcResult<server::JsonResult>> probeDocument(std::string name, std::string host, std::string user,
                                                             std::string password) {
  auto out = co_await metrics::RetrieveMetric(std::move(name), std::move(host), std::move(user),
                                              std::move(password));
  if (!out.ok()) co_return out.error();
  co_return jsonResult(std::move(out.value()));
}

common::Error unsupportedMetric(int32_t metricType, std::string_view hostType) {
  return common::Error::msg("metric type not supported: " + metricTypeText(metricType) +
                            " for host type: " + std::string(hostType));
}

// A value the probe would not receive exactly as sent: a C string ends at the first NUL, and the
// system refuses an argument over its length. The password travels on standard input, unbounded.
std::optional<RpcError> unsendableArgument(std::string_view field, const std::string& value) {
  auto invalid = [&](const std::string& why) {
    return RpcError{grpc::StatusCode::INVALID_ARGUMENT, "invalid " + std::string(field) + ": " + why};
  };
  if (value.find('\0') != std::string::npos) return invalid("it contains a NUL character");
  const size_t most = platform::maxArgumentBytes();
  if (value.size() > most)
    return invalid(std::to_string(value.size()) + " bytes, more than " + std::to_string(most));
  return std::nullopt;
}

std::optional<RpcError> unsendableConnection(const std::string& host, const std::string& user) {
  if (auto bad = unsendableArgument("address", host)) return bad;
  return unsendableArgument("user", user);
}

// One metric of a Windows host through the Windows probe; host, user and password go to it unchanged.
asio::awaitable<RpcResult<server::JsonResult>> hostMetric(int32_t metricType, std::string host, std::string user,
                                                          std::string password) {
  if (auto bad = unsendableConnection(host, user)) co_return *bad;
  auto name = probeMetricName(metricType);
  if (!name) co_return unsupportedMetric(metricType, "windows");
  co_return co_await probeDocument(std::move(*name), std::move(host), std::move(user), std::move(password));
}

}  // namespace

asio::awaitable<RpcResult<server::JsonResult>> Server::GetAgentHostInfo(const server::AgentHostInfoArgs&) {
  InProgress counting(agentHostInfoReq);
  auto info = co_await localstatus::RetrieveOwnHostInfo();
  co_return jsonResult(localstatus::encodeLocalHostInfo(info));
}

asio::awaitable<RpcResult<server::JsonResult>> Server::GetAgentMetrics(const server::AgentHostMetricsArgs& args) {
  InProgress counting(agentHostMetricsReq);
  // The agent's own host is asked of its own probe, in the metric names of its host type.
  auto metric = metrics::ownMetricNamed(metricTypeText(args.metric_type()));
  if (!metric) co_return unsupportedMetric(args.metric_type(), metrics::hostType());
  if (auto problem = metrics::statIntervalProblem(*metric, args.stat_interval_ms()))
    co_return RpcError{grpc::StatusCode::INVALID_ARGUMENT, std::move(*problem)};
  auto out = co_await metrics::RetrieveOwnMetric(*metric, args.stat_interval_ms());
  if (!out.ok()) co_return out.error();
  co_return jsonResult(std::move(out.value()));
}

asio::awaitable<RpcResult<server::JsonResult>> Server::GetWinHostMetrics(const server::WinHostMetricsArgs& args) {
  InProgress counting(winHostMetricsReq);
  std::string host = args.address(), user = args.user(), password = args.password();
  co_return co_await hostMetric(args.metric_type(), host, user, password);
}

asio::awaitable<RpcResult<server::JsonResult>> Server::GetWinHostInfo(const server::WinHostInfoArgs& args) {
  InProgress counting(winHostInfoReq);
  std::string name(metrics::kHostInfoMetric), host = args.address(), user = args.user(), password = args.password();
  if (auto bad = unsendableConnection(host, user)) co_return *bad;
  co_return co_await probeDocument(name, host, user, password);
}

asio::awaitable<RpcResult<server::JsonResult>> Server::ScanNetwork(const server::ScanNetworkArgs& args,
                                                                   scan::Context ctx) {
  InProgress scanning(figures::scans().scansInProgress);
  std::string cidr = args.net_cidr();
  auto doc = co_await scan::ScanNetworkJson(std::move(ctx), cidr, args.parallel_ips(), args.port_timeout());
  if (!doc.ok()) co_return doc.error();
  co_return jsonResult(std::move(doc.value()));
}

asio::awaitable<RpcResult<common::Unit>> Server::ScanNetworkStream(ScanStream& stream, scan::Context ctx) {
  InProgress counting(networkScansReq);
  auto call = std::make_shared<StreamScanCall>(asio::make_strand(co_await asio::this_coro::executor),
                                               stream.share(), std::move(ctx));
  asio::co_spawn(call->strand, commandReader(call), asio::detached);
  asio::co_spawn(call->strand, replyWriter(call), asio::detached);
  asio::error_code ec;
  CallEnd why = co_await call->ended.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // Whatever ended the call, its tasks end now and send nothing more.
  call->ctx.stop.request();
  call->items.close();
  if (ec || std::holds_alternative<EndOfStream>(why)) co_return common::Unit{};
  co_return std::get<RpcError>(std::move(why));
}

}  // namespace velkor
