#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "velkorctl/terminal.h"

namespace velkorctl {
namespace {

int fdOf(Stream s) {
  switch (s) {
    case Stream::In: return STDIN_FILENO;
    case Stream::Out: return STDOUT_FILENO;
    case Stream::Err: return STDERR_FILENO;
  }
  return -1;
}

// The handler may only touch what is async-signal-safe: a pipe to the watcher, a counter, a write.
int wakeFd = -1;
std::atomic<int> interrupts{0};
std::string farewell;

void handle(int) {
  if (interrupts.fetch_add(1) == 0) {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &b, 1);
    return;
  }
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, farewell.data(), farewell.size());
  ::_exit(130);
}

}  // namespace

bool isTerminal(Stream s) { return ::isatty(fdOf(s)) == 1; }

void prepareProcess() { ::setenv("GRPC_DNS_RESOLVER", "native", 0); }

bool enableEscapes() { return true; }

std::optional<std::string> readHidden(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios old{};
  if (::tcgetattr(fd, &old) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  [[maybe_unused]] auto n = ::write(fd, prompt.data(), prompt.size());
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  std::string line;
  char c;
  bool ended = false;
  while (true) {
    const auto r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(c);
  }
  ::tcsetattr(fd, TCSAFLUSH, &old);
  ::close(fd);
  if (!ended && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void onInterrupt(std::function<void()> first, std::string lastWords) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  wakeFd = fds[1];
  farewell = std::move(lastWords);
  std::thread([fd = fds[0], first = std::move(first)] {
    char b;
    while (::read(fd, &b, 1) < 0 && errno == EINTR) {
    }
    first();
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = handle;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace velkorctl
