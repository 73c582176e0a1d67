#include "velkor/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "velkor/platform/process_io.h"

extern char** environ;

namespace velkor::platform {
namespace {

using detail::noThrow;

// The process groups of the children running, for the stop to end.
std::mutex runningM;
std::set<pid_t> running;

// A child's group is ended at the stop for as long as this lives (until the child was reaped).
class Running {
 public:
  explicit Running(pid_t group) : group_(group) {
    std::lock_guard l(runningM);
    running.insert(group_);
  }
  ~Running() {
    std::lock_guard l(runningM);
    running.erase(group_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  pid_t group_;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// Close-on-exec, so that no other child started meanwhile inherits an end and holds it open.
common::Result<Pipe> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return common::Error::syscall("pipe2", errno);
  return Pipe{Fd(p[0]), Fd(p[1])};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

common::Result<pid_t> spawn(const ProcessSpec& spec, int in, int out, int err) {
  SpawnSetup s;
  posix_spawn_file_actions_adddup2(&s.actions, in, 0);
  posix_spawn_file_actions_adddup2(&s.actions, out, 1);
  posix_spawn_file_actions_adddup2(&s.actions, err, 2);
  // The child starts clean: no signal blocked (the agent blocks its interrupt for a waiting thread)
  // and every signal at its default (the agent ignores SIGPIPE, and ignoring is inherited). Its own
  // process group lets the deadline kill the whole tree, and keeps the terminal's interrupt from
  // reaching a probe that the agent leaves to finish.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(spec.program.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, spec.program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return common::Error::path("fork/exec", spec.program, rc);
  return pid;
}

using Descriptor = asio::posix::stream_descriptor;

// Whether the child has ended; it stays to be reaped. One that is not ours counts as ended.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// Until the child has ended. A wake of its pidfd alone is no proof: Asio's reactor reuses the state
// of a descriptor closed meanwhile, and may hand a new wait the events it had already collected for
// the old one. The reap after a false wake would block a loop thread for the rest of the child's run
// (and the stop, which waits for the loop's threads).
asio::awaitable<void> waitEnded(Descriptor& d, pid_t pid) {
  for (;;) {
    auto [ec] = co_await d.async_wait(Descriptor::wait_read, noThrow);
    if (ec || ended(pid)) co_return;
  }
}

// Everything the child wrote before it ended is in the pipe by now. Only that much is read: a
// descendant that still writes to the pipe cannot keep the run going.
void collectRest(Descriptor& out, std::string& sink) {
  int pending = 0;
  if (::ioctl(out.native_handle(), FIONREAD, &pending) != 0 || pending <= 0) return;
  asio::error_code ec;
  out.non_blocking(true, ec);
  size_t at = sink.size();
  sink.resize(at + static_cast<size_t>(pending));
  size_t got = 0;
  while (!ec && got < static_cast<size_t>(pending))
    got += out.read_some(asio::buffer(sink.data() + at + got, pending - got), ec);
  sink.resize(at + got);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

asio::awaitable<ProcessResult> run(ProcessSpec spec) {
  // The run is not the caller's to cut short: a half-finished run would leave the child unreaped.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto ex = co_await asio::this_coro::executor;
  ProcessResult r;

  auto out = makePipe();
  auto err = makePipe();
  if (!out) r.startError = out.error();
  if (!err) r.startError = err.error();
  Fd inChild, inParent;
  if (spec.input) {
    auto in = makePipe();
    if (!in) r.startError = in.error();
    else {
      inChild = std::move(in->read);
      inParent = std::move(in->write);
    }
  } else {
    inChild = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (inChild.get() < 0) r.startError = common::Error::path("open", "/dev/null", errno);
  }
  if (!out || !err || inChild.get() < 0) co_return r;

  auto pid = spawn(spec, inChild.get(), out->write.get(), err->write.get());
  if (!pid) {
    r.startError = pid.error();
    co_return r;
  }
  Running registered(*pid);
  // Only the child holds the far ends now, so its end is the streams' end.
  inChild = Fd();
  out->write = Fd();
  err->write = Fd();

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    r.startError = common::Error::syscall("pidfd_open", errno);
    ::kill(-*pid, SIGKILL);
    reap(*pid);
    co_return r;
  }
  r.started = true;

  Descriptor exitD(ex, pidfd), outD(ex, out->read.release()), errD(ex, err->read.release());
  Descriptor inD(ex);
  if (inParent.get() >= 0) inD.assign(inParent.release());
  pid_t group = *pid;
  r.killed = co_await detail::serveChild(
      outD, errD, inD, spec.input, r.output, spec.deadline, [&] { return waitEnded(exitD, *pid); },
      [&] { ::kill(-group, SIGKILL); });
  collectRest(outD, r.output);

  int code = reap(*pid);
  r.exitCode = r.killed ? -1 : code;
  co_return r;
}

}  // namespace

void endChildren() {
  std::lock_guard l(runningM);
  for (pid_t group : running) ::kill(-group, SIGKILL);
}

asio::awaitable<ProcessResult> runProcess(ProcessSpec spec) {
  // A strand of its own: the run's branches share its state, whatever pool serves the loop.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), run(std::move(spec)), asio::use_awaitable);
}

common::Result<std::string> ownExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return common::Error::path("readlink", "/proc/self/exe", errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string directoryOf(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, i + 1);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

std::string_view executableSuffix() { return ""; }

// The kernel takes at most 32 pages per argument, its terminating NUL included.
size_t maxArgumentBytes() { return 32 * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) - 1; }

}  // namespace velkor::platform
