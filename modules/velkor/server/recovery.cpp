#include "velkor/server/recovery.h"

#include <grpc/support/log.h>

#include <cstring>

#include "velkor/utils/budget.h"
#include "velkor/utils/memory.h"
#include "velkor/utils/resources.h"

// gRPC's own writer of log lines, exported by libgpr with C++ linkage.
void gpr_default_log(gpr_log_func_args* args);

namespace velkor {
namespace {

constexpr std::string_view kAcceptFailed = "Failed accept4";
// Free descriptors wanted before a new server is built: its listener, and room to accept.
constexpr int64_t kHeadroom = 64;
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kTrimEvery = std::chrono::seconds(5);

// The server that a failed accept concerns; the hook runs on gRPC's threads, under gRPC's locks, so
// it only records and wakes.
std::mutex activeLock;
ListeningServer* active = nullptr;
struct Failure {
  std::mutex m;
  std::condition_variable cv;
  uint64_t count = 0;
  std::string why;
} failure;

// gRPC's errors while a server is built and started on this thread (it reports a port it cannot
// listen on only through its log, from the thread that builds the server).
thread_local std::string* startErrors = nullptr;

void onGrpcLog(gpr_log_func_args* args) {
  if (args->message && std::strncmp(args->message, kAcceptFailed.data(), kAcceptFailed.size()) == 0) {
    budgets::countRefused();
    std::lock_guard l(failure.m);
    ++failure.count;
    failure.why = args->message;
    failure.cv.notify_all();
    return;
  }
  if (startErrors && args->message && args->severity == GPR_LOG_SEVERITY_ERROR) {
    if (!startErrors->empty()) *startErrors += "; ";
    *startErrors += args->message;
  }
  gpr_default_log(args);
}

}  // namespace

void hookGrpcLog() { gpr_set_log_function(&onGrpcLog); }

ListeningServer::ListeningServer(std::string host, int port, Build build, std::shared_ptr<LoggersT> log)
    : host_(std::move(host)), boundPort_(port), build_(std::move(build)), log_(std::move(log)) {}

ListeningServer::~ListeningServer() { shutdown(std::chrono::system_clock::now()); }

common::Status ListeningServer::start() {
  std::string grpcErrors;
  startErrors = &grpcErrors;
  current_ = build_(host_ + ":" + std::to_string(boundPort_));
  startErrors = nullptr;
  if (!current_.server || current_.boundPort == 0) {
    return common::Error::msg(grpcErrors.empty() ? "the gRPC server did not start" : grpcErrors);
  }
  boundPort_ = current_.boundPort;
  budgets::setListenPort(boundPort_);
  {
    std::lock_guard l(activeLock);
    active = this;
  }
  recovery_ = std::thread([this] { recoverLoop(); });
  return common::okStatus();
}

void ListeningServer::wait() {
  std::unique_lock l(m_);
  cv_.wait(l, [this] { return stopping_; });
}

void ListeningServer::withCurrent(const std::function<void(grpc::Server&)>& fn) {
  std::lock_guard l(m_);
  if (current_.server) fn(*current_.server);
}

void ListeningServer::shutdown(std::chrono::system_clock::time_point deadline) {
  {
    std::lock_guard l(activeLock);
    if (active == this) active = nullptr;
  }
  {
    std::lock_guard l(failure.m);
    std::lock_guard l2(m_);
    if (stopping_) return;
    stopping_ = true;
    failure.cv.notify_all();
  }
  cv_.notify_all();
  if (recovery_.joinable()) recovery_.join();
  std::lock_guard l(m_);
  if (current_.server) current_.server->Shutdown(deadline);
}

void ListeningServer::recoverLoop() {
  uint64_t seen = 0;
  {
    std::lock_guard l(failure.m);
    seen = failure.count;
  }
  for (;;) {
    std::string why;
    {
      std::unique_lock l(failure.m);
      const bool woken = failure.cv.wait_for(l, kTrimEvery, [&] {
        std::lock_guard l2(m_);
        return stopping_ || failure.count != seen;
      });
      // The allocator keeps what bursts of work freed (probes, gRPC's connections): every few
      // seconds it goes back to the system.
      if (!woken) {
        l.unlock();
        returnFreedMemory();
        continue;
      }
      std::lock_guard l2(m_);
      if (stopping_) return;
      seen = failure.count;
      why = failure.why;
    }
    // A listener built while descriptors are still short would fail the same way.
    const int64_t limit = descriptorLimit();
    for (;;) {
      {
        std::lock_guard l(m_);
        if (stopping_) return;
      }
      const int64_t open = openDescriptors();
      if (open >= 0 && open + kHeadroom <= limit) break;
      std::this_thread::sleep_for(kPoll);
    }
    while (!replace(why)) {
      {
        std::lock_guard l(m_);
        if (stopping_) return;
      }
      std::this_thread::sleep_for(kPoll);
    }
    std::lock_guard l(failure.m);
    seen = failure.count;  // failures of the server just replaced
  }
}

bool ListeningServer::replace(const std::string& why) {
  std::lock_guard l(m_);
  if (stopping_) return true;
  if (current_.server) {
    current_.server->Shutdown(std::chrono::system_clock::now());
    current_.server.reset();
    current_.registration.reset();
  }
  const std::string address = host_ + ":" + std::to_string(boundPort_);
  Built next = build_(address);
  if (!next.server || next.boundPort == 0) return false;
  current_ = std::move(next);
  log_->Error.Printf(
      "the listener stopped accepting connections (%s): a new server listens on %s, calls in "
      "progress were ended; %s",
      why.c_str(), address.c_str(), budgets::describe(budgets::figures()).c_str());
  return true;
}

}  // namespace velkor
