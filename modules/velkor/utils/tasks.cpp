#include "velkor/utils/tasks.h"

namespace velkor::tasks {
namespace {
std::atomic<int64_t> count{0};
}

Token::Token() : live_(true) { count.fetch_add(1, std::memory_order_relaxed); }
Token::~Token() {
  if (live_) count.fetch_sub(1, std::memory_order_relaxed);
}
Token& Token::operator=(Token&& o) noexcept {
  if (this != &o) {
    if (live_) count.fetch_sub(1, std::memory_order_relaxed);
    live_ = o.live_;
    o.live_ = false;
  }
  return *this;
}
int64_t live() { return count.load(std::memory_order_relaxed); }

}  // namespace velkor::tasks
