// Drives the probe bridge from a folder that holds a stub probe beside this program (see
// bench/bridge_cost). For concurrency 1 and 64 it measures the median time of one question through
// the bridge and the median time of the same probe started directly (posix_spawn, pipe, waitpid, one
// thread per concurrent run): the difference is what the bridge adds. It also samples the thread
// count of this process, which must not grow with the number of questions in flight.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread_count.h"
#include "velkor/probes/winprobe.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPoolThreads = 4;  // the agent's loop is served by a small fixed pool

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The probe's own run: start, read its output to the end, reap.
double directRun(const std::string& probe) {
  auto start = Clock::now();
  int p[2];
  if (pipe(p) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  char* argv[] = {const_cast<char*>(probe.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, probe.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  char buf[4096];
  while (read(p[0], buf, sizeof buf) > 0) {
  }
  close(p[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return msSince(start);
}

std::vector<double> directRuns(const std::string& probe, int concurrency, int perThread) {
  std::vector<double> all;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        double ms = directRun(probe);
        std::lock_guard<std::mutex> g(m);
        all.push_back(ms);
      }
    });
  for (auto& t : threads) t.join();
  return all;
}

struct BridgeFigures {
  std::vector<double> ms;
  int peakThreads = 0;
  int failures = 0;
};

// `concurrency` questions in flight at any time, `total` in all.
BridgeFigures bridgeRuns(int concurrency, int total) {
  asio::io_context io;
  BridgeFigures f;
  std::mutex m;
  std::atomic<int> started{0};
  auto worker = [&]() -> asio::awaitable<void> {
    while (started.fetch_add(1) < total) {
      auto start = Clock::now();
      auto r = co_await velkor::probes::RetrieveMetric("WIN_CPU_METRICS", "", "", "");
      double ms = msSince(start);
      int threads = testlib::threadsOf();
      std::lock_guard<std::mutex> g(m);
      f.ms.push_back(ms);
      f.peakThreads = std::max(f.peakThreads, threads);
      if (!r.ok()) ++f.failures;
    }
  };
  for (int i = 0; i < concurrency; ++i) asio::co_spawn(io, worker, asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < kPoolThreads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  return f;
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a bad argument ends the bench
  int rounds = argc > 1 ? std::stoi(argv[1]) : 20;
  auto probe = velkor::probes::execCommand();
  if (!probe) {
    std::fprintf(stderr, "%s\n", probe.error().message().c_str());
    return 1;
  }
  bridgeRuns(4, 16);  // warm-up
  std::printf("%-12s %14s %14s %12s %12s\n", "concurrency", "direct ms", "bridge ms", "added ms", "threads");
  bool ok = true;
  double added1 = 0;
  int threads1 = 0, threads64 = 0;
  for (int c : {1, 64}) {
    auto direct = median(directRuns(*probe, c, rounds));
    auto bridge = bridgeRuns(c, c * rounds);
    if (bridge.failures) {
      std::fprintf(stderr, "%d questions failed\n", bridge.failures);
      ok = false;
    }
    double b = median(bridge.ms);
    std::printf("%-12d %14.3f %14.3f %12.3f %12d\n", c, direct, b, b - direct, bridge.peakThreads);
    if (c == 1) {
      added1 = b - direct;
      threads1 = bridge.peakThreads;
    } else {
      threads64 = bridge.peakThreads;
    }
  }
  std::printf("added per question at 1: %.3f ms (goal < 5 ms)\n", added1);
  std::printf("threads at 1 and at 64 in flight: %d, %d (goal: equal)\n", threads1, threads64);
  return ok ? 0 : 1;
}
