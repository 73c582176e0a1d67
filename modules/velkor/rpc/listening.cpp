#include "velkor/rpc/listening.h"

#include <grpc/support/log.h>

#include "velkor/utils/budget.h"
#include "velkor/utils/memory.h"

// gRPC's own writer of log lines, exported by libgpr with C++ linkage.
void gpr_default_log(gpr_log_func_args* args);

namespace velkor {
namespace {

constexpr auto kTrimEvery = std::chrono::seconds(5);

// gRPC's errors while a server is built and started on this thread (it reports a port it cannot
// listen on only through its log, from the thread that builds the server).
thread_local std::string* startErrors = nullptr;

void onGrpcLog(gpr_log_func_args* args) {
  if (startErrors && args->message && args->severity == GPR_LOG_SEVERITY_ERROR) {
    if (!startErrors->empty()) *startErrors += "; ";
    *startErrors += args->message;
  }
  gpr_default_log(args);
}

}  // namespace

void hookGrpcLog() { gpr_set_log_function(&onGrpcLog); }

ListeningServer::ListeningServer(std::string host, int port, std::shared_ptr<grpc::ServerCredentials> creds,
                                 Configure configure, std::shared_ptr<LoggersT> log)
    : host_(std::move(host)),
      boundPort_(port),
      creds_(std::move(creds)),
      configure_(std::move(configure)),
      log_(std::move(log)) {}

ListeningServer::~ListeningServer() {
  shutdown(std::chrono::system_clock::now());
  if (trim_.joinable()) trim_.join();
}

common::Status ListeningServer::start() {
  grpc::ServerBuilder builder;
  registration_ = configure_(builder);
  auto opened = Listener::open(host_, boundPort_, builder, creds_, log_);
  if (!opened) return opened.error();
  listener_ = std::move(*opened);
  std::string grpcErrors;
  startErrors = &grpcErrors;
  server_ = builder.BuildAndStart();
  startErrors = nullptr;
  if (!server_ || listener_->port() == 0) {
    server_.reset();
    return common::Error::msg(grpcErrors.empty() ? "the gRPC server did not start" : grpcErrors);
  }
  boundPort_ = listener_->port();
  budgets::setListenPort(boundPort_);
  listener_->start();
  trim_ = std::thread([this] { trimLoop(); });
  return common::okStatus();
}

void ListeningServer::shutdown(std::chrono::system_clock::time_point deadline) {
  {
    std::lock_guard l(m_);
    if (stopping_) return;
    stopping_ = true;
  }
  // The trimming thread is not waited for here: a trim in progress takes time in proportion to what
  // was freed, and the stop must not.
  cv_.notify_all();
  if (listener_) listener_->stop();
  if (server_) server_->Shutdown(deadline);
}

// The allocator keeps what bursts of work freed (probes, gRPC's connections): every few seconds it
// goes back to the system.
void ListeningServer::trimLoop() {
  std::unique_lock l(m_);
  while (!cv_.wait_for(l, kTrimEvery, [this] { return stopping_; })) {
    l.unlock();
    returnFreedMemory();
    l.lock();
  }
}

}  // namespace velkor
