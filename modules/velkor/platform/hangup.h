#pragma once
// The reload request: SIGHUP on POSIX systems; Windows has none. The thread that waits for the
// interrupt takes it (waitForInterrupt).

namespace velkor::platform {

// Must run before any thread starts, so that the hangup reaches only the interrupt's waiter.
void captureHangup();

}  // namespace velkor::platform
