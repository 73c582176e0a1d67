#pragma once
// The agent's own running figures: calls per method and status, probe runs, scans. Every part of
// the agent records here, with no knowledge of who reads them; the exporter reads them at scrape
// time. Recording is a few relaxed atomics (or, for probe runs, a short lock), so it costs the call
// paths nothing measurable.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkor/utils/scan_ports.h"

namespace velkor::figures {

// gRPC's status codes 0 to 16 by name.
inline constexpr std::array<std::string_view, 17> kStatusCodeNames = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

// One method's calls as the binding sees them: in progress from the call's arrival until it is
// answered (a cancelled call is answered at once, while its operation may run on), then counted
// under its status code. Server's counters (GetServerStatus) follow the operations instead.
struct MethodFigures {
  std::atomic<int64_t> inProgress{0};
  std::array<std::atomic<uint64_t>, kStatusCodeNames.size()> finished{};  // by status code
};

// The figures of the method of that name (its name in the schema), made at the first ask; the
// binding asks for every method of the service before any call.
MethodFigures& method(std::string_view name);
// Every method asked for so far, in the order first asked.
std::vector<std::pair<std::string, const MethodFigures*>> methods();

// One call from its start to its answer: in progress until finish(), then counted under its code.
class Call {
 public:
  explicit Call(MethodFigures& method);
  ~Call();  // a call that never answered stops counting as in progress
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // Once; later calls are ignored.
  void finish(int statusCode);

 private:
  MethodFigures& f_;
  bool open_ = true;
};

// How a probe run ended.
enum class ProbeOutcome : uint8_t { Ok, Failed, Timeout, NotStarted };
inline constexpr std::array<std::string_view, 4> kProbeOutcomeNames = {"ok", "failed", "timeout", "not_started"};

// Upper bounds in seconds of the probe-duration buckets (+Inf beyond): a local probe takes
// milliseconds, a remote WMI question seconds, the deadline is minutes.
inline constexpr std::array<double, 13> kProbeDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                                1,     2.5,  5,     10,   30,  180};

struct ProbeFigures {
  std::array<uint64_t, kProbeOutcomeNames.size()> runs{};
  std::array<uint64_t, kProbeDurationBounds.size()> buckets{};  // not cumulative: one bucket per run
  uint64_t count = 0;
  double sumSeconds = 0;
};

// Records one run of the probe program `probe` (its name without suffix, e.g. "wmifacts").
void probeRun(std::string_view probe, ProbeOutcome outcome, std::chrono::steady_clock::duration took);
// The figures of every probe that ran so far, by name.
std::map<std::string, ProbeFigures, std::less<>> probes();

// The scanner's figures. Guessed systems are indexed as the scanner numbers them, with the keys of
// its documents as names (utils/scan_ports.h).
using scan_ports::kGuessedOsNames;
struct ScanFigures {
  std::atomic<int32_t> scansInProgress{0};   // one-shot scans
  std::atomic<int32_t> rangesInProgress{0};  // ranges running on streams
  std::atomic<uint64_t> addressesProbed{0};  // probes that ran to their end
  std::array<std::atomic<uint64_t>, kGuessedOsNames.size()> hostsFound{};
  std::atomic<int32_t> connectRateCap{0};  // the agent-wide connects per second, 0 for none
  std::atomic<uint64_t> connectWaitNs{0};  // attempts' time waiting for the pace's tokens
};
ScanFigures& scans();

// One finished probe of an address; guessedOs is the scanner's number, or negative for nothing found.
void addressProbed(int64_t guessedOs);

}  // namespace velkor::figures
