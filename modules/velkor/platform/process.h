#pragma once
// Child processes of the agent: a program started by path (no shell, no search) with an argument
// vector, its standard input fed from a text or the null device, its standard output captured whole,
// its standard error drained and dropped, a kill at a deadline. A run waits on the caller's event
// loop: no thread is parked per child.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"

namespace velkor::platform {

struct ProcessSpec {
  std::string program;            // the file started, exactly as given
  std::vector<std::string> args;  // the whole argument vector, argument 0 included
  // Written to the child's standard input, which is then closed; without it the child reads the
  // null device.
  std::optional<std::string> input;
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(180);
};

struct ProcessResult {
  bool started = false;  // false: nothing ran, startError says why
  common::Error startError;
  bool killed = false;  // the deadline passed first and the child was killed
  int exitCode = -1;    // the child's own exit code; -1 when killed or ended by a signal
  std::string output;   // standard output as received (what was printed before a kill)
};

// Runs the child to its end or to the deadline, whichever comes first. The run belongs to no
// caller: cancelling the awaiting coroutine does not cut it short. When the child has ended, what it
// printed is collected at once; descendants that still hold its output open are not waited for.
asio::awaitable<ProcessResult> runProcess(ProcessSpec spec);

// Ends every child still running (on POSIX its whole process group), at the agent's stop: the stop
// does not wait for the runs, and their children would outlive the agent.
void endChildren();

// The full path of the running program's executable file.
common::Result<std::string> ownExecutablePath();

// The directory part of a path by the platform's rules: up to the last separator, without it
// except at a root ("/" on POSIX; "C:\" on Windows, where either slash separates); "." when the
// path has no separator.
std::string directoryOf(std::string_view path);

// The file name suffix of executables: ".exe" on Windows, empty elsewhere.
std::string_view executableSuffix();

// The longest argument, in bytes, that a child receives whole.
size_t maxArgumentBytes();

}  // namespace velkor::platform
