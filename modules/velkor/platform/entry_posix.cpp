#include <signal.h>
#include <sys/resource.h>

#include "velkor/platform/entry.h"
#include "velkor/utils/exit.h"

namespace velkor::platform {

int runAgent(int argc, char** argv, int (*agentMain)(int, char**)) { return agentMain(argc, argv); }

void prepareProcess() {
  // The agent writes to its probes' standard input, and a probe may exit first.
  signal(SIGPIPE, SIG_IGN);
  // Descriptors are a resource: take all the system allows.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void reportListening() {}

void endAgent(int code) { exitNow(code); }

}  // namespace velkor::platform
