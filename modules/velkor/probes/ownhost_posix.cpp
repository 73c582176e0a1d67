#include "velkor/probes/ownhost.h"

#include "common/json.h"

#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velkor::probes {
namespace {

// What an administrator can act on: the probe's path and what kept it from answering.
std::string silentFailure(const std::string& path, const platform::ProcessResult& run,
                          std::chrono::steady_clock::duration deadline) {
  const std::string probe = "the probe " + path;
  if (!run.started) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return probe + " is missing (it belongs beside the agent)";
    if (::access(path.c_str(), X_OK) != 0) return probe + " is not executable";
    return probe + " could not be started: " + run.startError.message();
  }
  if (run.killed)
    return probe + " was killed at its deadline of " + spellDeadline(deadline) + ", having printed nothing";
  if (run.exitCode < 0) return probe + " was ended by a signal, having printed nothing";
  return probe + " ended with exit code " + std::to_string(run.exitCode) + " and printed nothing";
}

asio::awaitable<common::Result<std::string>> runOwnProbe(std::vector<std::string> args,
                                                         std::chrono::steady_clock::duration deadline) {
  SilentFailure silent = [deadline](const std::string& path, const platform::ProcessResult& run) {
    return silentFailure(path, run, deadline);
  };
  std::string stem(common::kLinuxProbe);
  std::optional<std::string> noInput;
  // The agent's own host is asked by the agent itself or by a caller of its own host: never withdrawn.
  scan::Stop stays;
  co_return co_await runProbe(std::move(stem), std::move(args), std::move(noInput), deadline, std::move(silent),
                              budgets::ownProbeRuns(), std::move(stays));
}

}  // namespace

common::HostKind ownHost() { return common::HostKind::Linux; }

asio::awaitable<common::Result<std::string>> RetrieveOwnMetric(const common::MetricKind& metric,
                                                               int64_t statIntervalMs,
                                                               std::chrono::steady_clock::duration deadline) {
  std::vector<std::string> args = {"-m", std::string(metric.name)};
  if (metric.timed) {
    // The probe counts whole seconds: a partial second is measured whole, and no wait at all would
    // compare against the probe's own start.
    int64_t seconds = statIntervalMs <= 0 ? 1 : (statIntervalMs + 999) / 1000;
    args.insert(args.end(), {"-d", std::to_string(seconds)});
  }
  co_return co_await runOwnProbe(std::move(args), deadline);
}

asio::awaitable<common::Result<std::string>> RetrieveOwnInventory(std::chrono::steady_clock::duration deadline) {
  std::vector<std::string> args = {"-i"};
  co_return co_await runOwnProbe(std::move(args), deadline);
}

asio::awaitable<common::Result<std::string>> RetrieveOwnStorageFacts(std::chrono::steady_clock::duration deadline) {
  std::vector<std::string> args = {"-s"};
  co_return co_await runOwnProbe(std::move(args), deadline);
}

namespace {

using common::linuxfacts::LinuxHostFacts;

// Every section null and the failure's message as the one error, as the Windows inventory has it.
LinuxHostFacts failedFacts(const std::string& message) {
  std::string text;
  common::json::appendString(text, message);
  LinuxHostFacts facts;
  facts.errors.push_back(common::Error::withJson(message, std::move(text)));
  return facts;
}

}  // namespace

asio::awaitable<LocalHostInfo> RetrieveOwnHostInfo(std::chrono::steady_clock::duration deadline) {
  LocalHostInfo info;
  auto text = co_await RetrieveOwnInventory(deadline);
  if (!text) {
    info.LinuxStatus = failedFacts(text.error().message());
    co_return info;
  }
  auto facts = common::linuxfacts::decodeLinuxHostFacts(*text);
  info.LinuxStatus = facts ? std::move(*facts) : failedFacts(facts.error().message());
  co_return info;
}

}  // namespace velkor::probes
