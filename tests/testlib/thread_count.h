#pragma once
// The thread count of a process as the system reports it. Header-only: the benchmarks' drivers use
// it too, and they build without the tests.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testlib {

// -1 when the process is gone.
inline int threadsOf(pid_t pid = ::getpid()) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace testlib
