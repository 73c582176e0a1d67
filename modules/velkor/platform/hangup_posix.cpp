#include <pthread.h>
#include <signal.h>

#include <thread>

#include "velkor/platform/hangup.h"

namespace velkor::platform {
namespace {
sigset_t hangupSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void captureHangup() {
  sigset_t set = hangupSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchHangup(std::function<void()> reload) {
  // The process ends without joining it: it only waits for the signal.
  std::thread([reload = std::move(reload)] {
    sigset_t set = hangupSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && sig == SIGHUP) reload();
    }
  }).detach();
}

}  // namespace velkor::platform
