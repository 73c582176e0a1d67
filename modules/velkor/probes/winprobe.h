#pragma once
// The Windows probe: every question about a Windows host is one run of `wmifacts`, found beside
// the agent's own executable.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "velkor/probes/probe_run.h"
#include "common/error.h"
#include "common/metrickinds.h"

namespace velkor::probes {

// The probe's name of the whole inventory of a host.
inline constexpr std::string_view kHostInfoMetric = common::metricKind("WIN_RETRIEVE_HOST_INFO").name;

// The usage text of -winrm-ca, the agent's and the probe's alike.
inline constexpr std::string_view kWinrmCaUsage =
    "the CA certificates in `FILE` (PEM) an HTTPS WS-Management host's certificate must chain to (default: "
    "the system's store)";

// The CA file every run of the probe gets as -winrm-ca; empty: none is passed. Set once at start.
void setWinrmCa(std::string file);

// The path of the probe: the directory of the agent's executable joined with the probe's file name.
common::Result<std::string> execCommand();

// Runs the probe for one metric name and connection values (all three empty for this machine).
// Success is the probe's standard output exactly as printed; failure carries the probe's printed
// message, trimmed, or "wmi query timeout" when it printed nothing.
asio::awaitable<common::Result<std::string>> RetrieveMetric(std::string name, std::string host, std::string user,
                                                            std::string pwd);
// The same for a caller who may leave: once `callerGone` is requested, a question whose run has not
// started yet is withdrawn.
asio::awaitable<common::Result<std::string>> RetrieveMetric(std::string name, std::string host, std::string user,
                                                            std::string pwd, scan::Stop callerGone);

// RetrieveMetric with another bound on the run (the tests' way to reach the deadline soon), and
// the budget of runs it waits in.
asio::awaitable<common::Result<std::string>> retrieveMetricWithin(std::string name, std::string host,
                                                                  std::string user, std::string pwd,
                                                                  std::chrono::steady_clock::duration deadline,
                                                                  Budget& turns, scan::Stop callerGone);

// retrieveMetricWithin with the CA file of this question (empty: none) and an end, when given,
// after which the run is withdrawn or killed.
asio::awaitable<common::Result<std::string>> retrieveRemote(
    std::string name, std::string host, std::string user, std::string pwd, std::string caFile,
    std::chrono::steady_clock::duration deadline, Budget& turns, scan::Stop callerGone,
    std::optional<std::chrono::steady_clock::time_point> end);

}  // namespace velkor::probes
