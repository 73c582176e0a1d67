#include "velkor/service/operations.h"

#include <algorithm>
#include <utility>

#include "common/metrickinds.h"
#include "velkor/probes/ownhost.h"
#include "velkor/probes/winprobe.h"
#include "velkor/platform/process.h"
#include "velkor/scan/scan.h"
#include "velkor/utils/figures.h"
#include "velkor/service/stream_call.h"
#include "velkor/utils/tasks.h"

namespace velkor {
namespace {

server::JsonResult jsonResult(std::string text) {
  server::JsonResult r;
  r.set_json(std::move(text));
  return r;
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
  st.set_host_type(std::string(probes::hostType()));
  co_return st;
}

std::optional<std::string> probeMetricName(int32_t metricType) {
  const common::MetricKind* kind = common::metricKindOfSchema(metricType);
  if (!kind || kind->host != common::HostKind::Windows) return std::nullopt;
  return std::string(kind->name);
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
                                                             std::string password, scan::Stop callerGone) {
  auto out = co_await probes::RetrieveMetric(std::move(name), std::move(host), std::move(user), std::move(password),
                                             std::move(callerGone));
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
                                                          std::string password, scan::Stop callerGone) {
  if (auto bad = unsendableConnection(host, user)) co_return *bad;
  auto name = probeMetricName(metricType);
  if (!name) co_return unsupportedMetric(metricType, common::hostTypeName(common::HostKind::Windows));
  co_return co_await probeDocument(std::move(*name), std::move(host), std::move(user), std::move(password),
                                   std::move(callerGone));
}

}  // namespace

asio::awaitable<RpcResult<server::JsonResult>> Server::GetAgentHostInfo(const server::AgentHostInfoArgs&) {
  InProgress counting(agentHostInfoReq);
  auto info = co_await probes::RetrieveOwnHostInfo();
  co_return jsonResult(probes::encodeLocalHostInfo(info));
}

asio::awaitable<RpcResult<server::JsonResult>> Server::GetAgentMetrics(const server::AgentHostMetricsArgs& args) {
  InProgress counting(agentHostMetricsReq);
  // The agent's own host is asked of its own probe, in the metric kinds of its host type.
  const common::MetricKind* metric = probes::ownMetric(args.metric_type());
  if (!metric) co_return unsupportedMetric(args.metric_type(), probes::hostType());
  if (auto interval = probes::checkStatInterval(*metric, args.stat_interval_ms()); !interval)
    co_return RpcError{grpc::StatusCode::INVALID_ARGUMENT, interval.error().message()};
  auto out = co_await probes::RetrieveOwnMetric(*metric, args.stat_interval_ms());
  if (!out.ok()) co_return out.error();
  co_return jsonResult(std::move(out.value()));
}

asio::awaitable<RpcResult<server::JsonResult>> Server::GetWinHostMetrics(const server::WinHostMetricsArgs& args,
                                                                         scan::Stop callerGone) {
  InProgress counting(winHostMetricsReq);
  std::string host = args.address(), user = args.user(), password = args.password();
  co_return co_await hostMetric(args.metric_type(), host, user, password, callerGone);
}

asio::awaitable<RpcResult<server::JsonResult>> Server::GetWinHostInfo(const server::WinHostInfoArgs& args,
                                                                      scan::Stop callerGone) {
  InProgress counting(winHostInfoReq);
  std::string name(probes::kHostInfoMetric), host = args.address(), user = args.user(), password = args.password();
  if (auto bad = unsendableConnection(host, user)) co_return *bad;
  co_return co_await probeDocument(name, host, user, password, callerGone);
}

scan::ScanFields scanFieldsOf(const server::ScanNetworkArgs& args) {
  return scan::ScanFields{.extraPorts = {args.extra_ports().begin(), args.extra_ports().end()},
                          .exclude = {args.exclude().begin(), args.exclude().end()},
                          .maxConnectsPerSecond = args.max_connects_per_second(),
                          .progressIntervalMs = args.progress_interval_ms()};
}

asio::awaitable<RpcResult<server::JsonResult>> Server::ScanNetwork(const server::ScanNetworkArgs& args,
                                                                   scan::Context ctx) {
  InProgress scanning(figures::scans().scansInProgress);
  std::string cidr = args.net_cidr();
  auto doc = co_await scan::ScanNetworkJsonWith(std::move(ctx), cidr, args.parallel_ips(), args.port_timeout(),
                                                scanFieldsOf(args));
  if (!doc.ok()) co_return doc.error();
  co_return jsonResult(std::move(doc.value()));
}

asio::awaitable<RpcResult<common::Unit>> Server::ScanNetworkStream(ScanStream& stream, scan::Context ctx) {
  InProgress counting(networkScansReq);
  co_return co_await serveScanStream(stream, std::move(ctx));
}

}  // namespace velkor
