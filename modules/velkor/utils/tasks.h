#pragma once
// The registry of the agent's live tasks (main, serve, each call, every task of a scan or of a probe
// run). Every task holds a Token while it lives; `running_routines` reports the count.

#include <atomic>
#include <cstdint>

namespace velkor::tasks {

class Token {
 public:
  Token();
  ~Token();
  Token(Token&& o) noexcept : live_(o.live_) { o.live_ = false; }
  Token& operator=(Token&& o) noexcept;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

 private:
  bool live_;
};

// Enter the registry for the life of the returned token.
inline Token enter() { return Token(); }

// Tasks alive now.
int64_t live();

}  // namespace velkor::tasks
