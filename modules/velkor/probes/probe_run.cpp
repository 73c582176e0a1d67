#include "velkor/probes/probe_run.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/text.h"
#include "velkor/platform/process.h"
#include "velkor/utils/figures.h"
#include "velkor/utils/budget.h"
#include "velkor/utils/logger.h"
#include "velkor/utils/tasks.h"

namespace velkor::probes {
namespace {

// Lexical clean-up of a slash-separated path: empty and "." parts dropped, ".." taking back the
// part before it (or dropped at the root).
std::string cleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t keptDotDots = 0;  // leading ".." parts of a relative path, which nothing can take back
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > keptDotDots) parts.pop_back();
      else if (!rooted) {
        parts.push_back(part);
        ++keptDotDots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string spellDeadline(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

std::string joinSlashPath(std::string_view dir, std::string_view file) {
  std::string joined(dir);
  joined += '/';
  joined += file;
  return cleanSlashPath(joined);
}

namespace {

figures::ProbeOutcome outcomeOf(const platform::ProcessResult& run) {
  if (!run.started) return figures::ProbeOutcome::NotStarted;
  if (run.killed) return figures::ProbeOutcome::Timeout;
  return run.exitCode == 0 ? figures::ProbeOutcome::Ok : figures::ProbeOutcome::Failed;
}

}  // namespace

common::Result<std::string> probePath(std::string_view stem) {
  auto self = platform::ownExecutablePath();
  if (!self) return self.error();
  std::string name(stem);
  name += platform::executableSuffix();
  return joinSlashPath(platform::directoryOf(*self), name);
}

asio::awaitable<common::Result<std::string>> runProbe(std::string stem, std::vector<std::string> args,
                                                      std::optional<std::string> input,
                                                      std::chrono::steady_clock::duration deadline,
                                                      SilentFailure silent, Budget& turns, scan::Stop callerGone,
                                                      std::optional<std::chrono::steady_clock::time_point> end) {
  auto task = tasks::enter();
  const auto start = std::chrono::steady_clock::now();
  auto probe = probePath(stem);
  if (!probe) {
    figures::probeRun(stem, figures::ProbeOutcome::NotStarted, std::chrono::steady_clock::now() - start);
    co_return probe.error();
  }

  platform::ProcessSpec spec;
  spec.program = *probe;
  spec.deadline = deadline;
  spec.input = std::move(input);
  spec.args = {spec.program};
  for (std::string& a : args) spec.args.push_back(std::move(a));

  // Runs beyond the agent's budget wait their turn; the deadline is the run's, from its start.
  std::vector<scan::Stop> stops{std::move(callerGone)};
  Budget::Unit turn = co_await scan::takeUnlessStopped(turns, 1, std::move(stops));
  if (!turn) {
    figures::probeRun(stem, figures::ProbeOutcome::NotStarted, std::chrono::steady_clock::now() - start);
    co_return common::Error::msg("context canceled");
  }
  if (end) {
    const auto left = *end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return common::Error::msg(std::string(kWithdrawn));
    spec.deadline = std::min(spec.deadline, std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }
  auto run = co_await platform::runProcess(std::move(spec));
  // A caller may be told only the contract's text; the administrator needs the system's cause.
  if (!run.started) DebugLogger()->Error.Printf("probe not started: %s", run.startError.message().c_str());
  const auto outcome = outcomeOf(run);
  figures::probeRun(stem, outcome, std::chrono::steady_clock::now() - start);
  if (outcome == figures::ProbeOutcome::Ok) co_return std::move(run.output);
  std::string_view message = common::trimSpace(run.output);
  if (!message.empty()) co_return common::Error::msg(std::string(message));
  co_return common::Error::msg(silent(*probe, run));
}

}  // namespace velkor::probes
