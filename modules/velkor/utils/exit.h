#pragma once
// Ending the agent once it has stopped serving.

namespace velkor {

// Ends the process with `code` without unwinding what the loop still holds (scan tasks, probe
// runs): the system reclaims it at once, while destroying millions of tasks one by one would make a
// stop as slow as the load. Standard streams are flushed first; a leak-checking build checks for
// leaks first, as it would at a normal exit.
[[noreturn]] void exitNow(int code);

}  // namespace velkor
