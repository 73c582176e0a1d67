#include <pthread.h>
#include <signal.h>

#include "velkor/platform/hangup.h"

namespace velkor::platform {

void captureHangup() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace velkor::platform
