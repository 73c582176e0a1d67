#pragma once
// The reload request: SIGHUP on POSIX systems; Windows has none.

#include <functional>

namespace velkor::platform {

// Must run before any thread starts, so that the hangup reaches only the watcher.
void captureHangup();
// Calls reload on a thread of its own at each hangup, for the rest of the process.
void watchHangup(std::function<void()> reload);

}  // namespace velkor::platform
