#pragma once
// GET /probe?target=HOST&module=NAME: a module's questions about one remote Windows host, asked of
// the Windows probe and answered as a scrape of that host.

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "velkor/remote/config.h"
#include "velkor/utils/figures.h"
#include "velkor/utils/logger.h"

namespace velkor::remote {

// Requests served at once; the next is answered 503.
inline constexpr int kMaxProbeRequests = 8;
// After an authentication failure, how long a (target, module) pair is not tried.
inline constexpr std::chrono::minutes kAuthBackoff{5};

// The requests of one module: how many ended each way, and their wall times.
struct RequestFigures {
  std::map<std::string, uint64_t> outcomes;  // "success", "failure", "auth_backoff", "refused", "busy"
  std::array<uint64_t, figures::kProbeDurationBounds.size()> buckets{};  // one bucket per request
  uint64_t count = 0;
  double sumSeconds = 0;
};

struct Answer {
  int status = 200;
  std::string body;  // the exposition, or one line saying why not
};

class ProbeService {
 public:
  ProbeService(asio::io_context& io, ProbeConfig config, std::shared_ptr<LoggersT> log);
  ~ProbeService();

  // Blocks the calling (HTTP) thread until the answer; the parameters as decoded from the query,
  // nullopt when missing; the scraper's time-out in seconds, 0 or less when it sent none.
  Answer serve(const std::optional<std::string>& target, const std::optional<std::string>& module,
               double scrapeTimeoutSeconds);

  // Takes the place of the configuration; requests being served keep theirs.
  void replace(ProbeConfig config);

  // The requests so far, by module ("" for requests naming no module of the file).
  std::map<std::string, RequestFigures> requestFigures() const;

  // Answers every waiting request at once (the endpoint is stopping).
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The deadline of one request: the scraper's time-out less half a second, capped by the module's.
std::chrono::steady_clock::duration requestDeadline(std::chrono::nanoseconds moduleTimeout,
                                                    double scrapeTimeoutSeconds);

}  // namespace velkor::remote
