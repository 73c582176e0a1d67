#pragma once
// The child modes of the bridge test program: a copy of it, placed beside a stub probe, plays the
// agent's side.

namespace bridgetest {

// <mode> name host user pwd deadline-ms (0: the bridge's own deadline). Prints "ok" or "error", a
// line feed and the answer's text.
inline constexpr const char* kAskMode = "--bridge-ask";
// Prints the probe path the bridge would run.
inline constexpr const char* kExecCommandMode = "--bridge-exec-command";
// Asks once and prints the live task count before, during and after the run.
inline constexpr const char* kTaskCountMode = "--bridge-task-count";

// Prints the envelope of the local inventory.
inline constexpr const char* kLocalInventoryMode = "--bridge-local-inventory";

// <mode> deadline-ms: prints the envelope of the agent's own host, asked of its own probe.
inline constexpr const char* kOwnInventoryMode = "--bridge-own-inventory";
// <mode> metric interval-ms deadline-ms: asks the own probe for a metric ("Mem", "Cpu", ...);
// prints like kAskMode.
inline constexpr const char* kOwnMetricMode = "--bridge-own-metric";

// Runs a child mode when argv names one; -1 otherwise.
int runChildMode(int argc, char** argv);

}  // namespace bridgetest
