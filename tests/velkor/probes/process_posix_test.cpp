// The child-process layer on POSIX, against real programs (/bin/sh and coreutils).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "run_loop.h"
#include "thread_count.h"
#include "timing.h"
#include "velkor/platform/process.h"

namespace {

using namespace std::chrono_literals;
using velkor::platform::ProcessResult;
using velkor::platform::ProcessSpec;
using velkor::platform::runProcess;

ProcessSpec shell(std::string script, std::chrono::steady_clock::duration deadline = 20s) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"sh", "-c", std::move(script)};
  s.deadline = deadline;
  return s;
}

ProcessResult run(ProcessSpec s) { return testlib::run(runProcess(std::move(s)), 1); }

bool processGone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && line.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
  ProcessSpec s;
  s.program = "/usr/bin/printf";
  s.args = {"printf-as-argv0", "[%s]",        "",          "two words",  "a \"quoted\" one", "-p",
            "--x=y",           "back\\slash", "tab\there", "line\nbreak"};
  auto r = run(s);
  ASSERT_TRUE(r.started) << r.startError.message();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "[][two words][a \"quoted\" one][-p][--x=y][back\\slash][tab\there][line\nbreak]");
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 1", 1}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -1}};
  for (const auto& c : cases) {
    auto r = run(shell(c.script));
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_FALSE(r.killed) << c.script;
    EXPECT_EQ(r.exitCode, c.code) << c.script;
  }
}

TEST(Process, StandardOutputWholeAndStandardErrorDropped) {
  // Two mebibytes on each stream: far beyond a pipe's buffer, so a stream left unread would stall
  // the child.
  auto r = run(
      shell("head -c 2097152 /dev/zero | tr '\\0' e >&2; head -c 2097152 /dev/zero | tr "
            "'\\0' o; printf end"));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(r.output.size(), 2097152u + 3);
  EXPECT_EQ(r.output.find('e'), 2097152u);
  EXPECT_EQ(r.output.substr(r.output.size() - 3), "end");
}

TEST(Process, InputTextThenEndOfFile) {
  auto s = shell("cat; printf '|done'");
  s.input = "secret with blanks\n";
  auto r = run(s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "secret with blanks\n|done");
}

TEST(Process, WithoutInputTheChildReadsTheNullDevice) {
  auto r = run(shell("cat; readlink /proc/self/fd/0", 5s));
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.output, "/dev/null\n");
}

TEST(Process, ChildThatLeavesBeforeReadingItsInput) {
  // Four mebibytes cannot fit in the pipe: the write meets a closed pipe.
  auto s = shell("exec 0<&-; printf gone");
  s.input = std::string(4 << 20, 'x');
  auto r = run(s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "gone");
}

TEST(Process, MissingProgramDoesNotStart) {
  ProcessSpec s;
  s.program = "/nonexistent/wmifacts";
  s.args = {s.program};
  auto r = run(s);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.startError.message().find("No such file or directory"), std::string::npos) << r.startError.message();
}

TEST(Process, DeadlineKillsTheChildAndItsDescendantsKeepingPartialOutput) {
  auto start = std::chrono::steady_clock::now();
  // The shell must have printed before the deadline: on a loaded machine 300 ms was not always
  // enough for it to start, fork and print.
  auto r = run(shell("sleep 30 & echo $!; printf partial; wait", 1s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1s + testlib::bound(2s));
  auto nl = r.output.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.output;
  EXPECT_EQ(r.output.substr(nl + 1), "partial");
  EXPECT_TRUE(processGone(std::stoi(r.output.substr(0, nl))));
}

TEST(Process, EndsWithTheChildEvenWhenADescendantHoldsItsOutput) {
  auto start = std::chrono::steady_clock::now();
  auto r = run(shell("sleep 30 & echo $!; printf done", 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testlib::bound(5s));
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.exitCode, 0);
  auto nl = r.output.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.output.substr(nl + 1), "done");
  pid_t left = std::stoi(r.output.substr(0, nl));
  // Left alone, not killed: it is the child's own business.
  EXPECT_EQ(::kill(left, 0), 0);
  ::kill(left, SIGKILL);
}

uint64_t statusMask(const std::string& status, const std::string& name) {
  auto at = status.find(name + ":\t");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
}

TEST(Process, ChildStartsWithNoSignalBlockedOrIgnored) {
  // The agent ignores SIGPIPE and blocks its interrupt; neither may reach the probe.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  ProcessSpec s;
  s.program = "/bin/cat";
  s.args = {"cat", "/proc/self/status"};
  auto r = run(s);
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The C library's own signals (from 32 up) are its business.
  const uint64_t classic = (1ull << 31) - 1;
  EXPECT_EQ(statusMask(r.output, "SigBlk") & classic, 0u) << r.output;
  EXPECT_EQ(statusMask(r.output, "SigIgn") & classic, 0u) << r.output;
}

TEST(Process, AwaiterGivingUpDoesNotCutTheRunShort) {
  using namespace asio::experimental::awaitable_operators;
  auto dir = std::filesystem::temp_directory_path() / ("velkor-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "finished";
  asio::io_context io;
  auto impatient = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 20ms);
    co_await (runProcess(shell("sleep 0.3; touch '" + marker.string() + "'")) || t.async_wait(asio::use_awaitable));
  };
  asio::co_spawn(io, impatient(), asio::detached);
  io.run();
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

TEST(Process, ManyRunsAtOnceOnOneThreadLeaveNoZombie) {
  asio::io_context io;
  int before = testlib::threadsOf();
  int peakThreads = 0;
  int ok = 0;
  constexpr int kRuns = 64;
  for (int i = 0; i < kRuns; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await runProcess(shell("sleep 0.2; printf " + std::to_string(i)));
          peakThreads = std::max(peakThreads, testlib::threadsOf());
          if (r.exitCode == 0 && r.output == std::to_string(i)) ++ok;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(ok, kRuns);
  EXPECT_LE(peakThreads, before + 1);  // the loop's own helper thread at most
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, DirectoryOf) {
  using velkor::platform::directoryOf;
  EXPECT_EQ(directoryOf("/opt/velkor/bin/velkor"), "/opt/velkor/bin");
  EXPECT_EQ(directoryOf("/velkor"), "/");
  EXPECT_EQ(directoryOf("velkor"), ".");
  EXPECT_EQ(directoryOf("/opt//bin//velkor"), "/opt//bin");
}

TEST(Process, OwnExecutablePath) {
  auto p = velkor::platform::ownExecutablePath();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(std::filesystem::equivalent(*p, "/proc/self/exe"));
}

}  // namespace
