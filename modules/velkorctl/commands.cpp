#include "velkorctl/commands.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/metrickinds.h"
#include "velkor.grpc.pb.h"
#include "velkorctl/terminal.h"

namespace velkorctl {
namespace {

int fail(const Failure& f) {
  std::fprintf(stderr, "velkorctl: %s\n", f.message.c_str());
  return f.code;
}

// A document of the agent in the chosen format.
void writeDocument(Format format, const std::string& text) {
  switch (format) {
    case Format::Json: std::cout << pretty(text); break;
    case Format::Ndjson: std::cout << oneLine(text) << "\n"; break;
    case Format::Table:
    case Format::Csv: {
      auto doc = parseDocument(text);
      std::cout << (doc ? blocks(*doc) : oneLine(text) + "\n");
      break;
    }
  }
  std::cout.flush();
}

std::string dropLineEnd(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

void warnPlaintext(const Global& g) {
  if (!g.conn.tls() && !loopbackAddress(g.conn.address))
    std::fprintf(stderr,
                 "velkorctl: warning: the password travels in the clear to %s: call the agent over TLS "
                 "(--ca) beyond this machine\n",
                 g.conn.address.c_str());
}

// grpc.health.v1: HealthCheckRequest {string service = 1}, HealthCheckResponse {ServingStatus
// status = 1}, written out here since Debian ships no health.proto.
std::string healthRequest(const std::string& service) {
  std::string out;
  if (service.empty()) return out;
  out.push_back(0x0a);
  for (size_t n = service.size();; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  return out + service;
}

// The status field of a HealthCheckResponse; 0 (UNKNOWN) when absent or unreadable.
uint64_t healthStatus(const std::string& reply) {
  size_t i = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; i < reply.size() && shift < 64; shift += 7) {
      const auto b = static_cast<uint8_t>(reply[i++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return true;
    }
    return false;
  };
  uint64_t status = 0;
  while (i < reply.size()) {
    uint64_t key, v;
    if (!varint(key)) return 0;
    switch (key & 7) {
      case 0:
        if (!varint(v)) return 0;
        if (key >> 3 == 1) status = v;
        break;
      case 2:
        if (!varint(v) || v > reply.size() - i) return 0;
        i += v;
        break;
      case 1: i += 8; break;
      case 5: i += 4; break;
      default: return 0;
    }
  }
  return status;
}

constexpr std::array<const char*, 4> kServingStatus = {"UNKNOWN", "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN"};

}  // namespace

common::Result<std::string> password(const RemoteHost& remote) {
  if (!remote.passwordFile.empty()) {
    std::ifstream in(remote.passwordFile, std::ios::binary);
    if (!in) return common::Error::msg("--password-file " + remote.passwordFile + ": " + common::errnoText(errno));
    std::string line;
    std::getline(in, line);
    return dropLineEnd(line + "\n");
  }
  if (remote.passwordStdin) {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    return dropLineEnd(ss.str());
  }
  if (isTerminal(Stream::In)) {
    if (auto typed = readHidden("Password for " + remote.user + "@" + remote.host + ": ")) return *typed;
  }
  return common::Error::msg("the password of " + remote.host +
                            " is needed: give --password-file FILE or --password-stdin, or run on a terminal");
}

namespace {

// What a short name means on each host type.
struct ShortName {
  std::string_view name;
  const common::MetricKind& onLinux;
  const common::MetricKind& onWindows;
};
constexpr ShortName kShortNames[] = {
    {"cpu", common::metricKind("LNX_CPU_METRICS"), common::metricKind("WIN_CPU_METRICS")},
    {"memory", common::metricKind("LNX_MEM_METRICS"), common::metricKind("WIN_MEM_METRICS")},
    {"disks", common::metricKind("LNX_LOGICAL_DISKS"), common::metricKind("WIN_LOGICAL_DISKS")},
    {"load", common::metricKind("LNX_LOAD_METRICS"), common::metricKind("WIN_LOAD_METRICS")},
};

}  // namespace

bool isShortMetricName(const std::string& type) {
  return std::any_of(std::begin(kShortNames), std::end(kShortNames),
                     [&](const ShortName& s) { return s.name == type; });
}

common::Result<int> metricType(const std::string& type, const std::string& hostType) {
  server::MetricTypes t{};
  if (server::MetricTypes_Parse(type, &t)) return static_cast<int>(t);
  const auto* shortName = std::find_if(std::begin(kShortNames), std::end(kShortNames),
                                       [&](const ShortName& s) { return s.name == type; });
  if (shortName == std::end(kShortNames))
    return common::Error::msg("unknown metric type " + type +
                              ": give cpu, memory, disks, load or a schema name such as WIN_CPU_METRICS");
  if (hostType == common::hostTypeName(common::HostKind::Linux)) return *shortName->onLinux.schema;
  if (hostType == common::hostTypeName(common::HostKind::Windows)) return *shortName->onWindows.schema;
  return common::Error::msg("the agent does not say its host type, so " + type +
                            " has no schema name: give one, such as LNX_CPU_METRICS or WIN_CPU_METRICS");
}

std::variant<std::string, int> agentHostType(const Global& g) {
  server::ServerStatus st;
  auto ctx = unaryContext(g.conn);
  auto s = server::Velkor::NewStub(g.channel)->GetServerStatus(ctx.get(), {}, &st);
  if (!s.ok()) return fail(callFailure(g.conn, *g.channel, "GetServerStatus", s));
  return st.host_type();
}

int status(const Global& g) {
  server::ServerStatus st;
  auto ctx = unaryContext(g.conn);
  auto s = server::Velkor::NewStub(g.channel)->GetServerStatus(ctx.get(), {}, &st);
  if (!s.ok()) return fail(callFailure(g.conn, *g.channel, "GetServerStatus", s));
  google::protobuf::util::JsonPrintOptions opts;
  opts.always_print_primitive_fields = true;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(st, &text, opts).ok())
    return fail({kExitAgentError, "GetServerStatus: the reply cannot be written as JSON"});
  writeDocument(g.format, text);
  return kExitOk;
}

int health(const Global& g, const std::string& service) {
  grpc::GenericStub stub(g.channel);
  auto ctx = unaryContext(g.conn);
  const std::string body = healthRequest(service);
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1), response;
  // Answered on this thread through a queue of its own, like the generated stubs' blocking calls.
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(ctx.get(), "/grpc.health.v1.Health/Check", request, &cq);
  call->StartCall();
  grpc::Status s;
  call->Finish(&response, &s, &cq);
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (s.error_code() == grpc::StatusCode::NOT_FOUND)
    return fail({kExitAgentError, "health: the agent does not know the service \"" + service + "\" (NOT_FOUND)"});
  if (!s.ok()) return fail(callFailure(g.conn, *g.channel, "health", s));
  std::vector<grpc::Slice> slices;
  std::string reply;
  if (response.Dump(&slices).ok()) {
    for (const auto& sl : slices) reply.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  }
  const uint64_t code = healthStatus(reply);
  const std::string name = code < kServingStatus.size() ? kServingStatus[code] : std::to_string(code);
  if (g.format == Format::Table) std::cout << name << "\n";
  else writeDocument(g.format, "{\"status\":\"" + name + "\"}");
  std::cout.flush();
  return code == 1 ? kExitOk : kExitAgentError;
}

namespace {

// The connection values of a remote host's request, with the warning when they travel in the clear.
template <class Args>
Args remoteArgs(const Global& g, const RemoteHost& remote, const std::string& pwd) {
  warnPlaintext(g);
  Args req;
  req.set_address(remote.host);
  req.set_user(remote.user);
  req.set_password(pwd);
  return req;
}

// One call that answers a document; `call` makes it with the context and the reply to fill.
template <class Call>
int documentCall(const Global& g, const std::string& method, Call call) {
  auto stub = server::Velkor::NewStub(g.channel);
  auto ctx = unaryContext(g.conn);
  server::JsonResult rsp;
  const grpc::Status s = call(*stub, ctx.get(), &rsp);
  if (!s.ok()) return fail(callFailure(g.conn, *g.channel, method, s));
  writeDocument(g.format, rsp.json());
  return kExitOk;
}

}  // namespace

int hostInfo(const Global& g, const RemoteHost& remote, const std::string& pwd) {
  if (!remote.given()) {
    return documentCall(g, "GetAgentHostInfo",
                        [](auto& stub, auto* ctx, auto* rsp) { return stub.GetAgentHostInfo(ctx, {}, rsp); });
  }
  const auto req = remoteArgs<server::WinHostInfoArgs>(g, remote, pwd);
  return documentCall(g, "GetWinHostInfo",
                      [&](auto& stub, auto* ctx, auto* rsp) { return stub.GetWinHostInfo(ctx, req, rsp); });
}

int metrics(const Global& g, int type, const RemoteHost& remote, const std::string& pwd,
            std::optional<int32_t> intervalMs) {
  const auto metric = static_cast<server::MetricTypes>(type);
  if (!remote.given()) {
    server::AgentHostMetricsArgs req;
    req.set_metric_type(metric);
    req.set_stat_interval_ms(intervalMs.value_or(0));
    return documentCall(g, "GetAgentMetrics",
                        [&](auto& stub, auto* ctx, auto* rsp) { return stub.GetAgentMetrics(ctx, req, rsp); });
  }
  auto req = remoteArgs<server::WinHostMetricsArgs>(g, remote, pwd);
  req.set_metric_type(metric);
  return documentCall(g, "GetWinHostMetrics",
                      [&](auto& stub, auto* ctx, auto* rsp) { return stub.GetWinHostMetrics(ctx, req, rsp); });
}

}  // namespace velkorctl
