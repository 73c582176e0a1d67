#include "velkor/rpc/binding.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "velkor.grpc.pb.h"
#include "velkor/rpc/codec.h"
#include "velkor/rpc/tsan.h"
#include "velkor/scan/shortage.h"
#include "velkor/utils/figures.h"
#include "velkor/utils/inline_loop.h"
#include "velkor/utils/spawnable.h"
#include "velkor/utils/tasks.h"

// Who touches what. A reactor and its call's context belong to gRPC: only the reactor's own callbacks
// and the handler that creates it use them. The operation's side (its coroutines, co_spawn's
// completion) never touches either directly: it reads what the reactor hands it (channels, atomic
// flags), and reaches the reactor, to start a read or a write or to answer, only through the call's
// Link, which the answer cuts. gRPC ends a reactor only after its answer, so a Link that is not cut
// leads to a live reactor.

namespace velkor {
namespace {

using grpc::ByteBuffer;
using grpc::Status;
using grpc::StatusCode;

// What a call whose task ended by an exception is answered: the agent short of descriptors or memory
// is a shortage the caller may wait out, anything else the agent's own fault.
RpcError thrown(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (err.code().category() == std::system_category() && scan::isLocalShortage(err.code().value()))
      return {StatusCode::RESOURCE_EXHAUSTED, err.code().message()};
  } catch (const std::bad_alloc&) {
    return {StatusCode::RESOURCE_EXHAUSTED, "out of memory"};
  } catch (...) {
  }
  return {StatusCode::INTERNAL, "internal error"};
}

// The way to a reactor, lent by the reactor itself. Whoever answers the call takes it; everything
// done through it is over before the taker can answer.
template <class Reactor>
class Link {
 public:
  explicit Link(Reactor* r) : reactor_(r) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Runs op on the reactor unless the call was answered; false when it was.
  template <class Op>
  bool use(Op&& op) {
    std::lock_guard l(m_);
    if (reactor_ == nullptr) return false;
    op(*reactor_);
    return true;
  }
  // The reactor for the one who answers; null for everyone after the first.
  Reactor* take() {
    std::lock_guard l(m_);
    return std::exchange(reactor_, nullptr);
  }

 private:
  std::mutex m_;
  Reactor* reactor_;
};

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
  if (auto parsed = parseMessage(flatten(buf), req); !parsed) {
    return Status(StatusCode::INTERNAL, "grpc: error unmarshalling request: " + parsed.error().message());
  }
  return std::nullopt;
}

template <class Rpy>
std::optional<Status> encode(const Rpy& rpy, ByteBuffer* out) {
  std::string bytes;
  if (auto written = serializeMessage(rpy, bytes); !written) {
    return Status(StatusCode::INTERNAL, "grpc: error while marshaling: " + written.error().message());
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
  tsan::release(call);
  call->Finish(std::move(s));
}

// The operation on its argument, both kept in the coroutine's frame for as long as it runs.
template <class Op, class Arg>
auto operate(Op op, Arg arg) -> decltype(op(arg)) {
  co_return co_await op(arg);
}

// One unary call. The operation may outlive the reactor (a caller that gives up does not stop it),
// so what both need lives in a shared state; whoever answers first takes the link.
template <class Rpy>
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  struct State {
    State(figures::MethodFigures& m, UnaryCall* call) : link(call), figure(m) {}
    Link<UnaryCall> link;
    tasks::Token task;  // the call counts as one live task until both sides let go
    figures::Call figure;
    scan::Stop callerGone;  // requested when the call is cancelled: its caller is gone

    void finish(Status s) {
      if (auto* call = link.take()) answer(call, figure, std::move(s));
    }
    void complete(RpcResult<Rpy>& r) {
      if (!r.ok()) return finish(toStatus(r.error()));
      // Only the side that takes the link may touch the response buffer.
      auto* call = link.take();
      if (call == nullptr) return;
      auto err = encode(r.value(), call->response_);
      answer(call, figure, err ? *err : Status::OK);
    }
  };

  UnaryCall(figures::MethodFigures& m, ByteBuffer* response)
      : response_(response), state_(std::make_shared<State>(m, this)) {}
  std::shared_ptr<State> state() const { return state_; }

  void OnCancel() override {
    tsan::AcquireRelease cb(this);
    state_->callerGone.request();
    state_->finish(Status(StatusCode::CANCELLED, "context canceled"));
  }
  void OnDone() override {
    tsan::acquire(this);
    delete this;
  }

 private:
  ByteBuffer* response_;
  std::shared_ptr<State> state_;
};

// With here, the operation runs to its end on the calling gRPC thread: for an operation that never
// waits, so that it does not queue behind the loop's work.
template <class Req, class Rpy, class Op>
grpc::ServerUnaryReactor* serveUnary(asio::io_context& io, figures::MethodFigures& method,
                                     const ByteBuffer* request, ByteBuffer* response, Op op, bool here = false) {
  auto* call = new UnaryCall<Rpy>(method, response);
  auto state = call->state();
  Req req;
  if (auto err = decode(*request, req)) {
    state->finish(*err);
    tsan::release(call);
    return call;
  }
  // Every operation is handed the stop of its caller leaving; most do not read it.
  auto withStop = [op = std::move(op), gone = state->callerGone](const Req& r) { return op(r, gone); };
  auto spawn = [&](const auto& executor) {
    asio::co_spawn(executor, spawnable(operate(std::move(withStop), std::move(req))),
                   [state](std::exception_ptr e, std::optional<RpcResult<Rpy>> r) {
                     if (!r) r.emplace(thrown(e));
                     state->complete(*r);
                   });
  };
  if (here) {
    InlineLoop local;
    spawn(local.executor());
    local.run();
  } else {
    spawn(io.get_executor());
  }
  tsan::release(call);
  return call;
}

// The bidirectional stream of ScanNetworkStream. Reads and writes complete on gRPC's threads and are
// handed to the waiting coroutine through one-slot channels.
class StreamCall final : public grpc::ServerBidiReactor<ByteBuffer, ByteBuffer> {
 public:
  // What a read brought, as the reactor saw it when it completed.
  enum class Read { Message, PeerClosed, Cancelled };
  using ReadChannel = asio::experimental::concurrent_channel<void(asio::error_code, Read)>;
  using WriteChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  using DoneChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  struct State final : ScanStream, std::enable_shared_from_this<State> {
    State(asio::io_context& io, StreamCall* call, figures::MethodFigures& method)
        : link(call), reads(io, 1), writes(io, 1), over(io, 0), figure(method) {}

    Link<StreamCall> link;
    std::atomic<bool> ended{false};  // the call was answered or is over: what is still pending fails
    ByteBuffer readBuf, writeBuf;    // gRPC's between a Start* and its callback, ours otherwise
    ReadChannel reads;
    WriteChannel writes;
    DoneChannel over;  // closed when the call is over
    tasks::Token task;
    figures::Call figure;

    asio::awaitable<Received<server::StreamScanReq>> Recv() override {
      const bool started = link.use([this](StreamCall& call) {
        tsan::release(&call);
        call.StartRead(&readBuf);
      });
      if (!started) co_return RpcError{StatusCode::CANCELLED, "context canceled"};
      auto got = co_await reads.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (!std::get<0>(got) && std::get<1>(got) == Read::Message) {
        server::StreamScanReq req;
        if (auto err = decode(readBuf, req)) co_return RpcError{err->error_code(), err->error_message()};
        co_return req;
      }
      if (ended.load() || std::get<1>(got) == Read::Cancelled) {
        co_return RpcError{StatusCode::CANCELLED, "context canceled"};
      }
      co_return EndOfStream{};
    }

    asio::awaitable<common::Status> Send(const server::StreamScanRpy& reply) override {
      std::optional<Status> unencodable;
      const bool started = link.use([&](StreamCall& call) {
        unencodable = encode(reply, &writeBuf);
        if (unencodable) return;
        tsan::release(&call);
        call.StartWrite(&writeBuf);
      });
      if (!started) co_return common::Error::msg("context canceled");
      if (unencodable) co_return common::Error::msg(unencodable->error_message());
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
      auto* call = link.take();
      if (call == nullptr) return;
      end();
      answer(call, figure, std::move(s));
    }
  };

  StreamCall(asio::io_context& io, grpc::CallbackServerContext* ctx, figures::MethodFigures& method)
      : ctx_(ctx), state_(std::make_shared<State>(io, this, method)) {}
  std::shared_ptr<State> state() const { return state_; }

  void OnReadDone(bool ok) override {
    tsan::AcquireRelease cb(this);
    // gRPC marks the context cancelled before it reports a read that failed for that reason.
    Read got = ok ? Read::Message : ctx_->IsCancelled() ? Read::Cancelled : Read::PeerClosed;
    state_->reads.try_send(asio::error_code{}, got);
  }
  void OnWriteDone(bool ok) override {
    tsan::AcquireRelease cb(this);
    state_->writes.try_send(asio::error_code{}, ok);
  }
  void OnCancel() override {
    tsan::AcquireRelease cb(this);
    state_->finish(Status(StatusCode::CANCELLED, "context canceled"));
  }
  void OnDone() override {
    tsan::acquire(this);
    state_->end();
    delete this;
  }

 private:
  grpc::CallbackServerContext* ctx_;
  std::shared_ptr<State> state_;
};

grpc::ServerBidiReactor<ByteBuffer, ByteBuffer>* serveStream(asio::io_context& io, grpc::CallbackServerContext* ctx,
                                                             VelkorServer& impl, figures::MethodFigures& figure) {
  auto* call = new StreamCall(io, ctx, figure);
  auto state = call->state();
  auto op = [&impl, scanCtx = scan::Context{io.get_executor()}](const std::shared_ptr<StreamCall::State>& s) {
    return impl.ScanNetworkStream(*s, scanCtx);
  };
  asio::co_spawn(io, spawnable(operate(op, state)),
                 [state](std::exception_ptr e, std::optional<RpcResult<common::Unit>> r) {
                   if (!r) {
                     const RpcError err = thrown(e);
                     return state->finish(Status(err.code, err.message));
                   }
                   state->finish(r->ok() ? Status::OK : toStatus(r->error()));
                 });
  tsan::release(call);
  return call;
}

// A method of the schema is registered by its layer here and its line in RawService; its figures go
// by the method's own name.
using RawBase =
    server::Velkor::WithRawCallbackMethod_GetServerStatus<server::Velkor::WithRawCallbackMethod_GetAgentHostInfo<
        server::Velkor::WithRawCallbackMethod_GetAgentMetrics<server::Velkor::WithRawCallbackMethod_GetWinHostInfo<
            server::Velkor::WithRawCallbackMethod_GetWinHostMetrics<
                server::Velkor::WithRawCallbackMethod_ScanNetwork<
                    server::Velkor::WithRawCallbackMethod_ScanNetworkStream<server::Velkor::Service>>>>>>>;

// The figures know every method of the service from the program's start, in the schema's order
// and by the generated descriptor's names, so that a scrape lists each before its first call.
[[maybe_unused]] const bool methodsCounted = [] {
  const auto* service = server::ServerStatus::descriptor()->file()->FindServiceByName("Velkor");
  for (int i = 0; i < service->method_count(); ++i) figures::method(service->method(i)->name());
  return true;
}();

// A method's figures, looked up once: the table's lookup takes a lock every caller shares.
#define VELKOR_FIGURES                                            \
  [](const char* name) -> figures::MethodFigures& {               \
    static figures::MethodFigures& found = figures::method(name); \
    return found;                                                 \
  }(__func__)

class RawService final : public RawBase {
 public:
  RawService(VelkorServer& impl, asio::io_context& io) : impl_(impl), io_(io) {}

#define VELKOR_UNARY(Method, Req, Rpy)                                                                            \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext*, const ByteBuffer* request, ByteBuffer* response) \
      override {                                                                                                  \
    return serveUnary<server::Req, server::Rpy>(                                                                  \
        io_, VELKOR_FIGURES, request, response,                                                                   \
        [this](const server::Req& r, const scan::Stop&) { return impl_.Method(r); });                             \
  }
  // The status call stays live under any load: its operation only reads counters.
  grpc::ServerUnaryReactor* GetServerStatus(grpc::CallbackServerContext*, const ByteBuffer* request,
                                            ByteBuffer* response) override {
    return serveUnary<server::ServerStatusArgs, server::ServerStatus>(
        io_, VELKOR_FIGURES, request, response,
        [this](const server::ServerStatusArgs& r, const scan::Stop&) { return impl_.GetServerStatus(r); }, true);
  }
  VELKOR_UNARY(GetAgentHostInfo, AgentHostInfoArgs, JsonResult)
  VELKOR_UNARY(GetAgentMetrics, AgentHostMetricsArgs, JsonResult)
#undef VELKOR_UNARY
  // A host question whose caller left before its probe run started is withdrawn.
  grpc::ServerUnaryReactor* GetWinHostInfo(grpc::CallbackServerContext*, const ByteBuffer* request,
                                           ByteBuffer* response) override {
    return serveUnary<server::WinHostInfoArgs, server::JsonResult>(
        io_, VELKOR_FIGURES, request, response,
        [this](const server::WinHostInfoArgs& r, const scan::Stop& gone) { return impl_.GetWinHostInfo(r, gone); });
  }
  grpc::ServerUnaryReactor* GetWinHostMetrics(grpc::CallbackServerContext*, const ByteBuffer* request,
                                              ByteBuffer* response) override {
    return serveUnary<server::WinHostMetricsArgs, server::JsonResult>(
        io_, VELKOR_FIGURES, request, response,
        [this](const server::WinHostMetricsArgs& r, const scan::Stop& gone) {
          return impl_.GetWinHostMetrics(r, gone);
        });
  }
  // Nobody requests the stop of a one-shot scan: a caller that gives up does not end it.
  grpc::ServerUnaryReactor* ScanNetwork(grpc::CallbackServerContext*, const ByteBuffer* request,
                                        ByteBuffer* response) override {
    return serveUnary<server::ScanNetworkArgs, server::JsonResult>(
        io_, VELKOR_FIGURES, request, response, [this](const server::ScanNetworkArgs& r, const scan::Stop&) {
          return impl_.ScanNetwork(r, scan::Context{io_.get_executor()});
        });
  }

  grpc::ServerBidiReactor<ByteBuffer, ByteBuffer>* ScanNetworkStream(grpc::CallbackServerContext* ctx) override {
    return serveStream(io_, ctx, impl_, VELKOR_FIGURES);
  }

 private:
  VelkorServer& impl_;
  asio::io_context& io_;
};
#undef VELKOR_FIGURES

// Answers every path that is not a method of server.Velkor.
class CatchAll final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(Status s) {
        tsan::release(this);
        Finish(std::move(s));
      }
      void OnDone() override {
        tsan::acquire(this);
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

}  // namespace

std::unique_ptr<Registration> RegisterVelkorServer(grpc::ServerBuilder& builder, VelkorServer& impl,
                                                   asio::io_context& io) {
  auto reg = std::make_unique<RegistrationImpl>(impl, io);
  builder.RegisterService(&reg->service);
  builder.RegisterCallbackGenericService(&reg->catchAll);
  return reg;
}

}  // namespace velkor
