#include "velkor/metrics/winmetrics.h"

#include <utility>
#include <vector>

#include "common/text.h"
#include "velkor/platform/process.h"
#include "velkor/utils/budget.h"
#include "velkor/utils/logger.h"
#include "velkor/utils/tasks.h"

namespace velkor::metrics {
namespace {

constexpr std::string_view kProbeName = "wmifacts";
constexpr std::string_view kNothingPrinted = "wmi query timeout";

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

std::string joinSlashPath(std::string_view dir, std::string_view file) {
  std::string joined(dir);
  joined += '/';
  joined += file;
  return cleanSlashPath(joined);
}

common::Result<std::string> execCommand() {
  auto self = platform::ownExecutablePath();
  if (!self) return self.error();
  std::string name(kProbeName);
  name += platform::executableSuffix();
  return joinSlashPath(platform::directoryOf(*self), name);
}

asio::awaitable<common::Result<std::string>> retrieveMetricWithin(
    std::string name, std::string host, std::string user, std::string pwd,
    std::chrono::steady_clock::duration deadline) {
  auto task = tasks::enter();
  auto probe = execCommand();
  if (!probe) co_return probe.error();

  platform::ProcessSpec spec;
  spec.program = *probe;
  spec.deadline = deadline;
  // A password on the command line is readable by every local user and lands in process-creation
  // audit logs, so it travels on the probe's standard input ("-p -") instead. The probe drops one
  // trailing line end, "\r\n" or "\n"; a password that itself ends in "\r" goes without one, so
  // that its "\r" is not taken for half of it.
  std::string pwdArg;
  if (!pwd.empty()) {
    pwdArg = "-";
    if (pwd.back() != '\r') pwd += '\n';
    spec.input = std::move(pwd);
  }
  spec.args = {spec.program, "-m", std::move(name), "-h", std::move(host),
               "-u",         std::move(user),       "-p", std::move(pwdArg)};

  // Runs beyond the agent's budget wait their turn; the deadline is the run's, from its start.
  Budget::Unit turn = co_await take(budgets::probeRuns());
  auto run = co_await platform::runProcess(std::move(spec));
  // The caller is told only the contract's text; the administrator needs the system's cause.
  if (!run.started) DebugLogger()->Error.Printf("probe not started: %s", run.startError.message().c_str());
  if (run.started && !run.killed && run.exitCode == 0) co_return std::move(run.output);
  std::string_view message = common::trimSpace(run.output);
  if (message.empty()) message = kNothingPrinted;
  co_return common::Error::msg(std::string(message));
}

asio::awaitable<common::Result<std::string>> RetrieveMetric(std::string name, std::string host,
                                                             std::string user, std::string pwd) {
  return retrieveMetricWithin(std::move(name), std::move(host), std::move(user), std::move(pwd),
                              kProbeDeadline);
}

}  // namespace velkor::metrics
