#include "velkor/probes/winprobe.h"

#include <optional>
#include <utility>
#include <vector>

namespace velkor::probes {
namespace {

constexpr std::string_view kNothingPrinted = "wmi query timeout";

std::string& winrmCa() {
  static std::string file;
  return file;
}

}  // namespace

void setWinrmCa(std::string file) { winrmCa() = std::move(file); }

common::Result<std::string> execCommand() { return probePath(common::kWindowsProbe); }

asio::awaitable<common::Result<std::string>> retrieveMetricWithin(std::string name, std::string host,
                                                                  std::string user, std::string pwd,
                                                                  std::chrono::steady_clock::duration deadline,
                                                                  Budget& turns, scan::Stop callerGone) {
  std::optional<std::chrono::steady_clock::time_point> none;
  std::string ca = winrmCa();
  co_return co_await retrieveRemote(std::move(name), std::move(host), std::move(user), std::move(pwd),
                                    std::move(ca), deadline, turns, std::move(callerGone), none);
}

asio::awaitable<common::Result<std::string>> retrieveRemote(
    std::string name, std::string host, std::string user, std::string pwd, std::string caFile,
    std::chrono::steady_clock::duration deadline, Budget& turns, scan::Stop callerGone,
    std::optional<std::chrono::steady_clock::time_point> end) {
  // A password on the command line is readable by every local user and lands in process-creation
  // audit logs, so it travels on the probe's standard input ("-p -") instead. The probe drops one
  // trailing line end, "\r\n" or "\n"; a password that itself ends in "\r" goes without one, so
  // that its "\r" is not taken for half of it.
  std::string pwdArg(pwd.empty() ? "" : "-");
  std::optional<std::string> input;
  if (!pwd.empty()) {
    if (pwd.back() != '\r') pwd += '\n';
    input = std::move(pwd);
  }
  std::vector<std::string> args = {"-m", std::move(name), "-h", std::move(host),
                                   "-u", std::move(user), "-p", std::move(pwdArg)};
  if (!caFile.empty()) args.insert(args.end(), {"-winrm-ca", std::move(caFile)});
  // Callers rely on this one text, whatever kept the probe from answering.
  SilentFailure silent = [](const std::string&, const platform::ProcessResult&) {
    return std::string(kNothingPrinted);
  };
  std::string stem(common::kWindowsProbe);
  co_return co_await runProbe(std::move(stem), std::move(args), std::move(input), deadline, std::move(silent),
                              turns, std::move(callerGone), end);
}

asio::awaitable<common::Result<std::string>> RetrieveMetric(std::string name, std::string host, std::string user,
                                                            std::string pwd) {
  return RetrieveMetric(std::move(name), std::move(host), std::move(user), std::move(pwd), scan::Stop());
}

asio::awaitable<common::Result<std::string>> RetrieveMetric(std::string name, std::string host, std::string user,
                                                            std::string pwd, scan::Stop callerGone) {
  return retrieveMetricWithin(std::move(name), std::move(host), std::move(user), std::move(pwd), kProbeDeadline,
                              budgets::probeRuns(), std::move(callerGone));
}

}  // namespace velkor::probes
