// hostfacts: prints the Linux inventory (-i) or one metric (-m, with -d for the timed ones) as
// JSON on standard output.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/json.h"
#include "common/text.h"
#include "hostfacts/linuxhostfacts.h"
#include "hostfacts/linuxmetrics.h"
#include "hostfacts/sysinfo/cpu.h"

namespace {

constexpr int exitOk = 0;
constexpr int exitFailed = 1;
constexpr int exitArguments = 2;

int out(const std::string& text, int code) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return code;
}

int outWithUsage(const std::string& text, const common::FlagSet& flags) {
  out(text, exitArguments);
  std::cerr << flags.usage() << std::flush;
  return exitArguments;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hostfacts;
  // The no-wait processor figure compares with this reading.
  sysinfo::takeStartReading();

  bool info = false;
  bool storage = false;
  std::string metric;
  int64_t interval = -1;
  common::FlagSet flags(argc > 0 ? argv[0] : "hostfacts");
  flags.boolFlag("i", &info, false, "display system info");
  flags.stringFlag("m", &metric, "",
                   "display metrics (possible values " + common::join(measurableNames(), ", ") + ")");
  flags.int64Flag("d", &interval, -1,
                  "stats interval in seconds (for LNX_CPU_METRICS and LNX_LOAD_METRICS metrics)");
  flags.boolFlag("s", &storage, false, "display system info of memory and file systems only");
  common::parseOrExit(flags, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  if (info || storage) {
    if ((info && storage) || !metric.empty() || interval != -1) return outWithUsage("Invalid arguments\n", flags);
    LinuxHostFacts facts = info ? retrieveLinuxHostFacts() : retrieveLinuxStorageFacts();
    common::json::Writer w;
    writeJson(w, facts);
    if (!w.ok()) return out("json encode error: " + w.error() + "\n", exitFailed);
    return out(w.take() + "\n", exitOk);
  }
  if (metric.empty()) return outWithUsage("Invalid arguments\n", flags);

  MetricType kind{-1};
  for (const auto& [value, name] : metricNames())
    if (name == metric) kind.value = value;
  if (kind.value == -1 || kind.value == Unknown)
    return outWithUsage("Unkown metric name. Possible values are: " + common::join(measurableNames(), ", ") + "\n",
                        flags);

  const std::string name = kind.String();
  common::Result<std::string> doc = common::Error::msg("");
  if (kind.timed()) {
    if (interval == -1) return outWithUsage(name + " needs a stat interval\n", flags);
    // Seconds far beyond any sensible wait would overflow the nanosecond count.
    constexpr int64_t maxSeconds = INT64_MAX / 1000000000;
    auto wait = std::chrono::nanoseconds(interval <= 0 ? 0 : std::min(interval, maxSeconds) * 1000000000);
    doc = kind.valueOver(wait);
  } else {
    if (interval != -1) return outWithUsage("Stat interval not available for " + name + "\n", flags);
    doc = kind.Value();
  }
  if (!doc) return out("Error retriving metric " + name + ": " + doc.error().message() + "\n", exitFailed);
  return out(*doc + "\n", exitOk);
}
