#pragma once
// The Windows service's pieces (the service itself starts from runAgent in entry.h), open to
// tests: the Windows build alone has them.

#include <string_view>

namespace velkor::platform::service {

// The answer of the control handler to a request of the service manager; a stop or a shutdown
// delivers the interrupt.
unsigned long control(unsigned long request);

// Writes one log line to the Application event log under the source "velkor", typed by its
// logger's prefix ("ERROR: " an error, "WARN: " a warning, any other an information). False when
// the log refused it.
bool writeEvent(std::string_view prefix, std::string_view message);

}  // namespace velkor::platform::service
