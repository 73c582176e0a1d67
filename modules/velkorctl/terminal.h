#pragma once
// What the client needs of the console: whether a stream is a terminal, a password read without
// echo, escape codes on Windows consoles, and the interrupt (Ctrl+C) during a scan.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velkorctl {

enum class Stream { In, Out, Err };

bool isTerminal(Stream s);

// Before anything else runs: standard output and error write line ends as given (the CSV's "\r\n"
// must not become "\r\r\n" on Windows), and gRPC resolves the agent's name through the system's
// resolver, as the machine's other tools do (its own c-ares resolver ignores nsswitch, and Debian's
// build of it leaks a lookup's buffer).
void prepareProcess();

// Lets the console of standard error read escape codes (a no-op where they always work); false
// when it cannot.
bool enableEscapes();

// One line from the terminal with echo off, after `prompt` on standard error; nullopt when there
// is no terminal or it failed.
std::optional<std::string> readHidden(std::string_view prompt);

// From now on the first interrupt calls `first` on a thread of its own; the second writes
// `lastWords` to standard error and ends the process at once with exit code 130.
void onInterrupt(std::function<void()> first, std::string lastWords);

}  // namespace velkorctl
