#include "velkor/server/binding.h"

#include <grpcpp/generic/async_generic_service.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <optional>

#include "common/flags.h"
#include "velkor.grpc.pb.h"
#include "velkor/server/codec.h"
#include "velkor/utils/figures.h"
#include "velkor/utils/tasks.h"

namespace velkor {
namespace {

using grpc::ByteBuffer;
using grpc::Status;
using grpc::StatusCode;

// gRPC's own libraries are not built for ThreadSanitizer, so it cannot see the order gRPC keeps
// between handing a reactor over (Start*, Finish, the handler's return) and the callbacks that follow,
// or between one callback and the next. Releasing the reactor at each hand-over and at the end of each
// callback, and acquiring it as each callback starts, tells it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handToGrpc(void* reactor) { __tsan_release(reactor); }
void inOnDone(void* reactor) { __tsan_acquire(reactor); }
struct InGrpcCallback {
  explicit InGrpcCallback(void* r) : reactor(r) { __tsan_acquire(reactor); }
  ~InGrpcCallback() { __tsan_release(reactor); }
  void* reactor;
};
#else
void handToGrpc(void*) {}
void inOnDone(void*) {}
struct InGrpcCallback {
  explicit InGrpcCallback(void*) {}
};
#endif

std::string flatten(const ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  out.reserve(buf.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Decodes a request; on failure the status the caller receives.
template <class Req>
std::optional<Status> decode(const ByteBuffer& buf, Req& req) {
  // A stream that ended before a whole message came hands over no buffer at all, whether nothing or
  // part of a message had arrived: gRPC drops the part, so the two cannot be told apart here.
  if (!buf.Valid()) return Status(StatusCode::INTERNAL, "grpc: error unmarshalling request: no request message");
  if (buf.Length() > kMaxRequestBytes) {
    return Status(StatusCode::RESOURCE_EXHAUSTED, "grpc: received message larger than max (" +
                                                      std::to_string(buf.Length()) + " vs. " +
                                                      std::to_string(kMaxRequestBytes) + ")");
  }
  if (auto why = parseMessage(flatten(buf), req)) {
    return Status(StatusCode::INTERNAL, "grpc: error unmarshalling request: " + *why);
  }
  return std::nullopt;
}

template <class Rpy>
std::optional<Status> encode(const Rpy& rpy, ByteBuffer* out) {
  std::string bytes;
  if (auto why = serializeMessage(rpy, bytes)) {
    return Status(StatusCode::INTERNAL, "grpc: error while marshaling: " + *why);
  }
  grpc::Slice slice(std::move(bytes));
  *out = ByteBuffer(&slice, 1);
  return std::nullopt;
}

Status toStatus(const RpcError& e) { return Status(e.code, e.message); }

// Every call of server.Velkor is answered here: its figures take the status before gRPC does.
template <class Reactor>
void answer(Reactor* call, figures::Call& figure, Status s) {
  figure.finish(s.error_code());
  handToGrpc(call);
  call->Finish(std::move(s));
}

// One unary call. The operation may outlive the reactor (a caller that gives up does not stop it),
// so what both need lives in a shared state; whoever finishes first answers the call.
template <class Rpy>
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  struct State {
    explicit State(figures::Method m) : figure(m) {}
    UnaryCall* call;
    ByteBuffer* response;
    std::atomic<bool> finished{false};
    tasks::Token task;  // the call counts as one live task until both sides let go
    figures::Call figure;

    void finish(Status s) {
      if (finished.exchange(true)) return;
      answer(call, figure, std::move(s));
    }
    void complete(RpcResult<Rpy>& r) {
      if (!r.ok()) return finish(toStatus(r.error()));
      // Only the side that wins the race may touch the response buffer.
      if (finished.exchange(true)) return;
      auto err = encode(r.value(), response);
      answer(call, figure, err ? *err : Status::OK);
    }
  };

  UnaryCall(figures::Method m, ByteBuffer* response) : state_(std::make_shared<State>(m)) {
    state_->call = this;
    state_->response = response;
  }
  std::shared_ptr<State> state() const { return state_; }

  void OnCancel() override {
    InGrpcCallback cb(this);
    state_->finish(Status(StatusCode::CANCELLED, "context canceled"));
  }
  void OnDone() override {
    inOnDone(this);
    delete this;
  }

 private:
  std::shared_ptr<State> state_;
};

// With here, the operation runs to its end on the calling gRPC thread: for an operation that never
// waits, so that it does not queue behind the loop's work.
template <class Req, class Rpy, class Op>
grpc::ServerUnaryReactor* serveUnary(asio::io_context& io, figures::Method method, const ByteBuffer* request,
                                     ByteBuffer* response, Op op, bool here = false) {
  auto* call = new UnaryCall<Rpy>(method, response);
  auto state = call->state();
  Req req;
  if (auto err = decode(*request, req)) {
    state->finish(*err);
    handToGrpc(call);
    return call;
  }
  std::optional<asio::io_context> local;
  if (here) local.emplace(1);
  asio::co_spawn(
      here ? *local : io,
      [op = std::move(op), req = std::move(req)]() mutable -> asio::awaitable<RpcResult<Rpy>> {
        co_return co_await op(req);
      },
      [state](std::exception_ptr ep, RpcResult<Rpy> r) {
        if (ep) {
          RpcResult<Rpy> failed(RpcError{StatusCode::INTERNAL, "internal error"});
          state->complete(failed);
          return;
        }
        state->complete(r);
      });
  if (local) local->run();
  handToGrpc(call);
  return call;
}

const RpcError kEndOfStream{StatusCode::OK, "EOF"};

// The bidirectional stream of ScanNetworkStream. Reads and writes complete on gRPC's threads and are
// handed to the waiting coroutine through one-slot channels.
class StreamCall final : public grpc::ServerBidiReactor<ByteBuffer, ByteBuffer> {
 public:
  using ReadChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  using WriteChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  using DoneChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  struct State final : ScanStream, std::enable_shared_from_this<State> {
    explicit State(asio::io_context& io)
        : reads(io, 1), writes(io, 1), over(io, 0), figure(figures::Method::ScanNetworkStream) {}

    StreamCall* call = nullptr;
    grpc::CallbackServerContext* ctx = nullptr;
    std::mutex m;
    bool finished = false;  // Finish was called: no more reads or writes may start
    std::atomic<bool> ended{false};
    ByteBuffer readBuf, writeBuf;
    ReadChannel reads;
    WriteChannel writes;
    DoneChannel over;  // closed when the call is over
    tasks::Token task;
    figures::Call figure;

    asio::awaitable<RpcResult<server::StreamScanReq>> Recv() override {
      {
        std::lock_guard l(m);
        if (finished) co_return RpcError{StatusCode::CANCELLED, "context canceled"};
        handToGrpc(call);
        call->StartRead(&readBuf);
      }
      auto got = co_await reads.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (std::get<0>(got) || !std::get<1>(got)) {
        if (ended.load() || ctx->IsCancelled()) co_return RpcError{StatusCode::CANCELLED, "context canceled"};
        co_return kEndOfStream;
      }
      server::StreamScanReq req;
      if (auto err = decode(readBuf, req)) co_return RpcError{err->error_code(), err->error_message()};
      co_return req;
    }

    asio::awaitable<common::Status> Send(const server::StreamScanRpy& reply) override {
      {
        std::lock_guard l(m);
        if (finished) co_return common::Error::msg("context canceled");
        if (auto err = encode(reply, &writeBuf)) co_return common::Error::msg(err->error_message());
        handToGrpc(call);
        call->StartWrite(&writeBuf);
      }
      auto got = co_await writes.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (std::get<0>(got) || !std::get<1>(got)) co_return common::Error::msg("transport is closing");
      co_return common::okStatus();
    }

    asio::awaitable<void> Done() override {
      if (ended.load()) co_return;
      co_await over.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    }
    bool done() const override { return ended.load(); }
    std::shared_ptr<ScanStream> share() override { return shared_from_this(); }

    void end() {
      if (!ended.exchange(true)) over.close();
    }
    void finish(Status s) {
      {
        std::lock_guard l(m);
        if (finished) return;
        finished = true;
      }
      end();
      answer(call, figure, std::move(s));
    }
  };

  StreamCall(asio::io_context& io, grpc::CallbackServerContext* ctx) : state_(std::make_shared<State>(io)) {
    state_->call = this;
    state_->ctx = ctx;
  }
  std::shared_ptr<State> state() const { return state_; }

  void OnReadDone(bool ok) override {
    InGrpcCallback cb(this);
    state_->reads.try_send(asio::error_code{}, ok);
  }
  void OnWriteDone(bool ok) override {
    InGrpcCallback cb(this);
    state_->writes.try_send(asio::error_code{}, ok);
  }
  void OnCancel() override {
    InGrpcCallback cb(this);
    state_->finish(Status(StatusCode::CANCELLED, "context canceled"));
  }
  void OnDone() override {
    inOnDone(this);
    state_->end();
    delete this;
  }

 private:
  std::shared_ptr<State> state_;
};

grpc::ServerBidiReactor<ByteBuffer, ByteBuffer>* serveStream(asio::io_context& io, grpc::CallbackServerContext* ctx,
                                                             VelkorServer& impl) {
  auto* call = new StreamCall(io, ctx);
  auto state = call->state();
  asio::co_spawn(
      io,
      [&impl, state, scanCtx = scan::Context{io.get_executor()}]() -> asio::awaitable<RpcResult<common::Unit>> {
        co_return co_await impl.ScanNetworkStream(*state, scanCtx);
      },
      [state](std::exception_ptr ep, RpcResult<common::Unit> r) {
        if (ep) return state->finish(Status(StatusCode::INTERNAL, "internal error"));
        if (r.ok() || ScanStream::isEndOfStream(r.error())) return state->finish(Status::OK);
        state->finish(toStatus(r.error()));
      });
  handToGrpc(call);
  return call;
}

using RawBase = server::Velkor::WithRawCallbackMethod_GetServerStatus<
    server::Velkor::WithRawCallbackMethod_GetAgentHostInfo<server::Velkor::WithRawCallbackMethod_GetAgentMetrics<
        server::Velkor::WithRawCallbackMethod_GetWinHostInfo<server::Velkor::WithRawCallbackMethod_GetWinHostMetrics<
            server::Velkor::WithRawCallbackMethod_ScanNetwork<
                server::Velkor::WithRawCallbackMethod_ScanNetworkStream<server::Velkor::Service>>>>>>>;

using CallKind = figures::Method;

class RawService final : public RawBase {
 public:
  RawService(VelkorServer& impl, asio::io_context& io) : impl_(impl), io_(io) {}

#define VELKOR_UNARY(Method, Req, Rpy)                                                                  \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext*, const ByteBuffer* request,             \
                                   ByteBuffer* response) override {                                     \
    return serveUnary<server::Req, server::Rpy>(io_, CallKind::Method, request, response,               \
                                                [this](const server::Req& r) { return impl_.Method(r); }); \
  }
  // The status call stays live under any load: its operation only reads counters.
  grpc::ServerUnaryReactor* GetServerStatus(grpc::CallbackServerContext*, const ByteBuffer* request,
                                            ByteBuffer* response) override {
    return serveUnary<server::ServerStatusArgs, server::ServerStatus>(
        io_, CallKind::GetServerStatus, request, response,
        [this](const server::ServerStatusArgs& r) { return impl_.GetServerStatus(r); }, true);
  }
  VELKOR_UNARY(GetAgentHostInfo, AgentHostInfoArgs, JsonResult)
  VELKOR_UNARY(GetAgentMetrics, AgentHostMetricsArgs, JsonResult)
  VELKOR_UNARY(GetWinHostInfo, WinHostInfoArgs, JsonResult)
  VELKOR_UNARY(GetWinHostMetrics, WinHostMetricsArgs, JsonResult)
#undef VELKOR_UNARY
  // Nobody requests the stop of a one-shot scan: a caller that gives up does not end it.
  grpc::ServerUnaryReactor* ScanNetwork(grpc::CallbackServerContext*, const ByteBuffer* request,
                                        ByteBuffer* response) override {
    return serveUnary<server::ScanNetworkArgs, server::JsonResult>(
        io_, CallKind::ScanNetwork, request, response, [this](const server::ScanNetworkArgs& r) {
          return impl_.ScanNetwork(r, scan::Context{io_.get_executor()});
        });
  }

  grpc::ServerBidiReactor<ByteBuffer, ByteBuffer>* ScanNetworkStream(grpc::CallbackServerContext* ctx) override {
    return serveStream(io_, ctx, impl_);
  }

 private:
  VelkorServer& impl_;
  asio::io_context& io_;
};

// Answers every path that is not a method of server.Velkor.
class CatchAll final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(Status s) {
        handToGrpc(this);
        Finish(std::move(s));
      }
      void OnDone() override {
        inOnDone(this);
        delete this;
      }

     private:
      tasks::Token task_;
    };
    return new Reactor(Status(StatusCode::UNIMPLEMENTED, unknownPathText(ctx->method())));
  }

  static std::string unknownPathText(const std::string& path) {
    auto pos = path.rfind('/');
    if (path.empty() || path[0] != '/' || pos == 0) return "malformed method name: " + common::quote(path);
    std::string service = path.substr(1, pos - 1), method = path.substr(pos + 1);
    if (service == "server.Velkor") return "unknown method " + method + " for service " + service;
    return "unknown service " + service;
  }
};

class RegistrationImpl final : public Registration {
 public:
  RegistrationImpl(VelkorServer& impl, asio::io_context& io) : service(impl, io) {}
  RawService service;
  CatchAll catchAll;
};

RpcError unimplemented(const char* method) {
  return RpcError{StatusCode::UNIMPLEMENTED, std::string("method ") + method + " not implemented"};
}

}  // namespace

bool ScanStream::isEndOfStream(const RpcError& e) { return e.code == kEndOfStream.code && e.message == kEndOfStream.message; }

std::unique_ptr<Registration> RegisterVelkorServer(grpc::ServerBuilder& builder, VelkorServer& impl,
                                                   asio::io_context& io) {
  auto reg = std::make_unique<RegistrationImpl>(impl, io);
  builder.RegisterService(&reg->service);
  builder.RegisterCallbackGenericService(&reg->catchAll);
  return reg;
}

asio::awaitable<RpcResult<server::ServerStatus>> UnimplementedVelkorServer::GetServerStatus(const server::ServerStatusArgs&) {
  co_return unimplemented("GetServerStatus");
}
asio::awaitable<RpcResult<server::JsonResult>> UnimplementedVelkorServer::GetAgentHostInfo(const server::AgentHostInfoArgs&) {
  co_return unimplemented("GetAgentHostInfo");
}
asio::awaitable<RpcResult<server::JsonResult>> UnimplementedVelkorServer::GetAgentMetrics(const server::AgentHostMetricsArgs&) {
  co_return unimplemented("GetAgentMetrics");
}
asio::awaitable<RpcResult<server::JsonResult>> UnimplementedVelkorServer::GetWinHostInfo(const server::WinHostInfoArgs&) {
  co_return unimplemented("GetWinHostInfo");
}
asio::awaitable<RpcResult<server::JsonResult>> UnimplementedVelkorServer::GetWinHostMetrics(const server::WinHostMetricsArgs&) {
  co_return unimplemented("GetWinHostMetrics");
}
asio::awaitable<RpcResult<server::JsonResult>> UnimplementedVelkorServer::ScanNetwork(const server::ScanNetworkArgs&,
                                                                                      scan::Context) {
  co_return unimplemented("ScanNetwork");
}
asio::awaitable<RpcResult<common::Unit>> UnimplementedVelkorServer::ScanNetworkStream(ScanStream&, scan::Context) {
  co_return unimplemented("ScanNetworkStream");
}

}  // namespace velkor
