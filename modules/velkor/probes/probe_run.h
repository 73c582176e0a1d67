#pragma once
// The probe runner: one run of a probe program found beside the agent's own executable, within a
// deadline and the probe-run budget. Both probes (`wmifacts`, `hostfacts`) run through it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/platform/process.h"
#include "velkor/scan/stop.h"
#include "velkor/utils/budget.h"
#include "common/error.h"

namespace velkor::probes {

// Each probe run is bounded by this, whatever the caller's own deadline.
inline constexpr std::chrono::seconds kProbeDeadline{180};

// A deadline as the probes' messages spell it: "180 seconds", or "1500 ms" when not whole seconds.
std::string spellDeadline(std::chrono::steady_clock::duration d);

// The path of a probe, by the stem of its file name ("hostfacts"), beside the agent's executable.
common::Result<std::string> probePath(std::string_view stem);

// The message of a failed run that printed nothing, given the probe's path and how the run went.
using SilentFailure = std::function<std::string(const std::string& path, const platform::ProcessResult& run)>;

// One run of the probe `stem` beside the agent, with its arguments after argument 0 and what it
// reads on standard input (the null device without it). Success is its standard output exactly as
// printed (exit code 0); failure is that output trimmed, or the words of `silent` when it printed
// nothing.
// The run waits for its turn in `turns`; a wait that `callerGone` ends first starts nothing and
// fails "context canceled" (a run already started goes on to its end). With `end`, a run that gets
// its turn only after it is withdrawn (kWithdrawn), and one running is killed by then.
asio::awaitable<common::Result<std::string>> runProbe(
    std::string stem, std::vector<std::string> args, std::optional<std::string> input,
    std::chrono::steady_clock::duration deadline, SilentFailure silent, Budget& turns, scan::Stop callerGone,
    std::optional<std::chrono::steady_clock::time_point> end = std::nullopt);

// The failure of a run whose caller's end came while it waited for its turn: it never started.
inline constexpr std::string_view kWithdrawn = "withdrawn at the deadline before it ran";

// dir + "/" + file, with doubled slashes and "." and ".." parts between slashes collapsed;
// backslashes are ordinary characters here ("C:\Agent" + "wmifacts.exe" -> "C:\Agent/wmifacts.exe").
std::string joinSlashPath(std::string_view dir, std::string_view file);

}  // namespace velkor::probes
