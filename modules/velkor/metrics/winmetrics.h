#pragma once
// The probe bridge: every question about a Windows host is one run of the probe `wmifacts`, found
// beside the agent's own executable.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/platform/process.h"
#include "common/error.h"

namespace velkor::metrics {

// The probe's name of the whole inventory of a host.
inline constexpr std::string_view kHostInfoMetric = "WIN_RETRIEVE_HOST_INFO";

// Each probe run is bounded by this, whatever the caller's own deadline.
inline constexpr std::chrono::seconds kProbeDeadline{180};

// The path of the probe: the directory of the agent's executable joined with the probe's file name.
common::Result<std::string> execCommand();

// Runs the probe for one metric name and connection values (all three empty for this machine).
// Success is the probe's standard output exactly as printed; failure carries the probe's printed
// message, trimmed, or "wmi query timeout" when it printed nothing.
asio::awaitable<common::Result<std::string>> RetrieveMetric(std::string name, std::string host, std::string user,
                                                            std::string pwd);

// RetrieveMetric with another bound on the run (the tests' way to reach the deadline soon).
asio::awaitable<common::Result<std::string>> retrieveMetricWithin(std::string name, std::string host,
                                                                  std::string user, std::string pwd,
                                                                  std::chrono::steady_clock::duration deadline);

// The path of a probe, by the stem of its file name ("hostfacts"), beside the agent's executable.
common::Result<std::string> probePath(std::string_view stem);

// The message of a failed run that printed nothing, given the probe's path and how the run went.
using SilentFailure = std::function<std::string(const std::string& path, const platform::ProcessResult& run)>;

// One run of the probe `stem` beside the agent, with its arguments after argument 0 and what it
// reads on standard input (the null device without it). Success is its standard output exactly as
// printed (exit code 0); failure is that output trimmed, or the words of `silent` when it printed
// nothing.
asio::awaitable<common::Result<std::string>> runProbe(std::string stem, std::vector<std::string> args,
                                                      std::optional<std::string> input,
                                                      std::chrono::steady_clock::duration deadline,
                                                      SilentFailure silent);

// dir + "/" + file, with doubled slashes and "." and ".." parts between slashes collapsed;
// backslashes are ordinary characters here ("C:\Agent" + "wmifacts.exe" -> "C:\Agent/wmifacts.exe").
std::string joinSlashPath(std::string_view dir, std::string_view file);

}  // namespace velkor::metrics
