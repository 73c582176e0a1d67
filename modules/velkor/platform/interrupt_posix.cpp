#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "velkor/platform/interrupt.h"

namespace velkor::platform {
namespace {
sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // What service managers send to stop a program: the same orderly stop.
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void captureInterrupt() {
  sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started later
}

void waitForInterrupt(const std::function<void()>& hangup) {
  sigset_t set = interruptSet();
  sigaddset(&set, SIGHUP);
  int sig = 0;
  while (sigwait(&set, &sig) != 0 || (sig != SIGINT && sig != SIGTERM)) {
    if (sig == SIGHUP && hangup) hangup();
  }
}

void deliverInterrupt() { kill(getpid(), SIGINT); }

}  // namespace velkor::platform
