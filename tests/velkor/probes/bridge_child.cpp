#include "bridge_child.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "run_loop.h"
#include "common/metrickinds.h"
#include "velkor/probes/ownhost.h"
#include "velkor/probes/winprobe.h"
#include "velkor/utils/tasks.h"

namespace bridgetest {
namespace {

int ask(char** argv) {
  int ms = std::stoi(argv[6]);
  auto a = ms ? velkor::probes::retrieveMetricWithin(argv[2], argv[3], argv[4], argv[5],
                                                     std::chrono::milliseconds(ms), velkor::budgets::probeRuns(),
                                                     velkor::scan::Stop())
              : velkor::probes::RetrieveMetric(argv[2], argv[3], argv[4], argv[5]);
  auto r = testlib::run(std::move(a), 1);
  if (r.ok()) std::cout << "ok\n" << *r;
  else std::cout << "error\n" << r.error().message();
  return 0;
}

int ownMetric(char** argv) {
  const std::string which = argv[2];
  const common::MetricKind& m = which == "Cpu"     ? common::metricKind("LNX_CPU_METRICS")
                                : which == "Load"  ? common::metricKind("LNX_LOAD_METRICS")
                                : which == "Disks" ? common::metricKind("LNX_LOGICAL_DISKS")
                                                   : common::metricKind("LNX_MEM_METRICS");
  auto r = testlib::run(
      velkor::probes::RetrieveOwnMetric(m, std::stoll(argv[3]), std::chrono::milliseconds(std::stoi(argv[4]))), 1);
  if (r.ok()) std::cout << "ok\n" << *r;
  else std::cout << "error\n" << r.error().message();
  return 0;
}

int taskCount() {
  asio::io_context io;
  int64_t before = velkor::tasks::live(), during = -1, after = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Only the tasks it leaves behind count here, not its result.
        [[maybe_unused]] auto r = co_await velkor::probes::RetrieveMetric("WIN_CPU_METRICS", "", "", "");
        after = velkor::tasks::live();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(200));
        co_await t.async_wait(asio::use_awaitable);
        during = velkor::tasks::live();
      },
      asio::detached);
  io.run();
  std::cout << before << " " << during << " " << after;
  return 0;
}

}  // namespace

int runChildMode(int argc, char** argv) {
  if (argc < 2) return -1;
  std::string mode = argv[1];
  if (mode == kAskMode && argc == 7) return ask(argv);
  if (mode == kExecCommandMode) {
    auto p = velkor::probes::execCommand();
    std::cout << (p.ok() ? *p : p.error().message());
    return 0;
  }
  if (mode == kTaskCountMode) return taskCount();
  if (mode == kOwnMetricMode && argc == 5) return ownMetric(argv);
  if (mode == kOwnInventoryMode && argc == 3) {
    auto deadline = std::chrono::milliseconds(std::stoi(argv[2]));
    auto info = testlib::run(velkor::probes::RetrieveOwnHostInfo(deadline), 1);
    std::cout << velkor::probes::encodeLocalHostInfo(info);
    return 0;
  }
  if (mode == kLocalInventoryMode) {
    velkor::probes::LocalHostInfo info;
    info.WinStatus = testlib::run(velkor::probes::RetrieveLocalHostInfos(), 1);
    std::cout << velkor::probes::encodeLocalHostInfo(info);
    return 0;
  }
  return -1;
}

}  // namespace bridgetest
