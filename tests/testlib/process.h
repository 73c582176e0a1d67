#pragma once
// Running the project's programs from tests, as a user would: a child process with its standard
// streams captured.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testlib {

struct RunResult {
  int code = -1;  // exit code, or 128 + signal
  std::string out, err;
};

// Runs argv[0] with the arguments, feeding `input` on standard input; env entries are added to (or
// replace) the test's environment.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
              const std::map<std::string, std::string>& env = {});

// A running child whose standard output and error are collected in the background.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Child();  // kills the child if still running

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard output contains text; false at the timeout.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  void signal(int sig);
  // Waits for the end; -1 at the timeout. Exit code, or 128 + signal.
  int wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  mutable std::mutex m_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// A TCP connection to 127.0.0.1:port, or -1. With wait false the descriptor is non-blocking and
// returned whatever its connect said (under way, or refused for want of room in the backlog).
int connectLoopback(int port, bool wait = true);

}  // namespace testlib
