#pragma once
// How the agent's process starts: from a console, or (on Windows) by the service manager.

namespace velkor::platform {

// Runs agentMain with the command line. Started by the Windows service manager, the process
// becomes a service first: agentMain then runs inside it, its log lines go to the Application
// event log, a stop or shutdown request arrives as the interrupt, and agentMain's result is the
// service's exit code. Anywhere else it is a plain call.
int runAgent(int argc, char** argv, int (*agentMain)(int, char**));

// Before any thread starts: writes to a child that has gone are errors, not a signal that ends
// the agent, and a scan may hold as many sockets as the system allows.
void prepareProcess();

// The listener is open and the server started: a service tells its manager that it runs.
void reportListening();

// Ends the process once the agent has stopped serving, without unwinding what its loop still holds
// (velkor::exitNow); a service tells its manager first that it stopped, with code as its exit code.
[[noreturn]] void endAgent(int code);

}  // namespace velkor::platform
