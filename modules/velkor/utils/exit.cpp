#include "velkor/utils/exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace velkor {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// What is still alive is reachable from the caller's frame, so only real leaks are reported.
void checkLeaks() { __lsan_do_leak_check(); }
#else
void checkLeaks() {}
#endif

}  // namespace

void exitNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  checkLeaks();
  std::_Exit(code);
}

}  // namespace velkor
