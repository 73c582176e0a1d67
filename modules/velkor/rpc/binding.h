#pragma once
// The binding between the gRPC server and the service object: every method of server.Velkor is a raw
// callback method, so requests are decoded here (a request that does not parse is answered INTERNAL
// without reaching the operation) and operations run as coroutines on the agent's event loop.

#include <grpcpp/grpcpp.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <variant>

#include "common/error.h"
#include "velkor/scan/context.h"
#include "velkor/rpc/codec.h"
#include "velkor.pb.h"

namespace velkor {

// A status with its gRPC code; operation errors (common::Error) become UNKNOWN with their text.
struct RpcError {
  grpc::StatusCode code;
  std::string message;
};

template <class T>
class RpcResult {
 public:
  RpcResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  RpcResult(common::Error e) : v_(std::in_place_index<1>, RpcError{grpc::StatusCode::UNKNOWN, e.message()}) {}
  RpcResult(RpcError e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U>
  RpcResult(common::Result<U> r) : RpcResult(r.ok() ? RpcResult(T(std::move(r).value())) : RpcResult(r.error())) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const RpcError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, RpcError> v_;
};

// The peer closed its side of a stream: no request follows.
struct EndOfStream {};

// What one read of a stream brings: the next request, the end of the peer's side, or the call's
// failure (its cancellation, or a request that does not parse).
template <class T>
using Received = std::variant<T, EndOfStream, RpcError>;

// The typed bidirectional stream of ScanNetworkStream, for coroutines. One reader and one writer may
// use it at the same time.
class ScanStream {
 public:
  virtual ~ScanStream() = default;
  virtual asio::awaitable<Received<server::StreamScanReq>> Recv() = 0;
  // Fails once the call is over.
  virtual asio::awaitable<common::Status> Send(const server::StreamScanRpy& reply) = 0;
  // Resolves when the call is over (cancelled, connection lost, agent stopping, or finished).
  virtual asio::awaitable<void> Done() = 0;
  virtual bool done() const = 0;
  // Keeps the stream usable by tasks that outlive the operation (they fail once the call is over).
  virtual std::shared_ptr<ScanStream> share() = 0;
};

// What an operation that is not provided answers: UNIMPLEMENTED "method X not implemented".
template <class Rpy>
asio::awaitable<RpcResult<Rpy>> notImplemented(std::string method) {
  co_return RpcError{grpc::StatusCode::UNIMPLEMENTED, "method " + method + " not implemented"};
}

// One operation per method of server.Velkor. Each answers as not implemented (naming itself) until
// an implementation provides it, so the interface is its own not-implemented base.
class VelkorServer {
 public:
  virtual ~VelkorServer() = default;
  // Runs on the gRPC thread that received the call, so it must never wait.
  virtual asio::awaitable<RpcResult<server::ServerStatus>> GetServerStatus(const server::ServerStatusArgs&) {
    return notImplemented<server::ServerStatus>(__func__);
  }
  virtual asio::awaitable<RpcResult<server::JsonResult>> GetAgentHostInfo(const server::AgentHostInfoArgs&) {
    return notImplemented<server::JsonResult>(__func__);
  }
  virtual asio::awaitable<RpcResult<server::JsonResult>> GetAgentMetrics(const server::AgentHostMetricsArgs&) {
    return notImplemented<server::JsonResult>(__func__);
  }
  // The host questions are handed a stop requested when their caller leaves.
  virtual asio::awaitable<RpcResult<server::JsonResult>> GetWinHostInfo(const server::WinHostInfoArgs&,
                                                                        scan::Stop /*callerGone*/) {
    return notImplemented<server::JsonResult>(__func__);
  }
  virtual asio::awaitable<RpcResult<server::JsonResult>> GetWinHostMetrics(const server::WinHostMetricsArgs&,
                                                                           scan::Stop /*callerGone*/) {
    return notImplemented<server::JsonResult>(__func__);
  }
  // The scans are handed the loop to run on and a stop of their call's own (see scan/context.h).
  virtual asio::awaitable<RpcResult<server::JsonResult>> ScanNetwork(const server::ScanNetworkArgs&,
                                                                     scan::Context) {
    return notImplemented<server::JsonResult>(__func__);
  }
  // Returns when the call ends: no error means status OK.
  virtual asio::awaitable<RpcResult<common::Unit>> ScanNetworkStream(ScanStream&, scan::Context) {
    return notImplemented<common::Unit>(__func__);
  }
};

// The base an implementation carries (as Server does): every method answered as not implemented.
using UnimplementedVelkorServer = VelkorServer;

// The largest request a call accepts; larger ones are answered RESOURCE_EXHAUSTED.
inline constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;

// What registration keeps alive; it must outlive the gRPC server.
class Registration {
 public:
  virtual ~Registration() = default;
};

// Registers server.Velkor (served by impl on io) and the catch-all that answers every other path.
std::unique_ptr<Registration> RegisterVelkorServer(grpc::ServerBuilder& builder, VelkorServer& impl,
                                                   asio::io_context& io);

}  // namespace velkor
