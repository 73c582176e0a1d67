#pragma once
// A loop that runs a coroutine to its end on the calling thread, with no system object of its own:
// for an operation that never waits. An io_context would do the same, but on Windows each one is an
// I/O completion port, and each handler posted to it a round trip through the system.

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <memory>
#include <utility>

namespace velkor {

class InlineLoop {
 public:
  class Executor {
   public:
    explicit Executor(InlineLoop& loop) noexcept : loop_(&loop) {}

    // Queued, never run inside the caller: the loop runs it after what it is running now.
    template <class F>
    void execute(F&& f) const {
      loop_->push(std::forward<F>(f));
    }
    asio::execution_context& query(asio::execution::context_t) const noexcept { return context_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    Executor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    friend bool operator==(const Executor& a, const Executor& b) noexcept { return a.loop_ == b.loop_; }
    friend bool operator!=(const Executor& a, const Executor& b) noexcept { return a.loop_ != b.loop_; }

   private:
    InlineLoop* loop_;
  };

  InlineLoop() = default;
  InlineLoop(const InlineLoop&) = delete;
  InlineLoop& operator=(const InlineLoop&) = delete;
  ~InlineLoop() {
    while (head_) head_ = std::move(head_->next);
  }

  Executor executor() noexcept { return Executor(*this); }

  // Runs what is queued, and what that queues, until nothing is left.
  void run() {
    while (head_) {
      auto task = std::move(head_);
      head_ = std::move(task->next);
      if (!head_) tail_ = nullptr;
      task->run();
    }
  }

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
    std::unique_ptr<Task> next;
  };
  template <class F>
  struct Holder final : Task {
    explicit Holder(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };

  template <class F>
  void push(F&& f) {
    auto task = std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f));
    Task* raw = task.get();
    if (tail_) tail_->next = std::move(task);
    else head_ = std::move(task);
    tail_ = raw;
  }

  // asio asks every executor for its context; nothing here uses its services.
  static inline asio::execution_context context_;

  std::unique_ptr<Task> head_;
  Task* tail_ = nullptr;
};

}  // namespace velkor
