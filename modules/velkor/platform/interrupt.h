#pragma once
// The stop request: the console interrupt (SIGINT; Ctrl+C and Ctrl+Break on Windows) and, on POSIX
// systems, SIGTERM.

#include <functional>

namespace velkor::platform {

// Must run before any thread starts, so that the interrupt reaches only waitForInterrupt.
void captureInterrupt();
// Blocks until the interrupt arrives. On POSIX systems the same thread runs hangup at each SIGHUP
// meanwhile (captureHangup), so that no thread of its own waits for it.
void waitForInterrupt(const std::function<void()>& hangup);
// Delivers the interrupt from inside the process, as the console would (a service's stop request).
void deliverInterrupt();

}  // namespace velkor::platform
