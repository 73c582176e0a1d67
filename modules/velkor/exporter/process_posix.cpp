// The process_* figures of the running agent, from /proc/self.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "velkor/exporter/families.h"

namespace velkor::exporter {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

// /proc/stat's boot time in seconds since the epoch; 0 when unknown.
double bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

int openFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory being read
}

}  // namespace

std::vector<MetricFamily> processFamilies() {
  std::vector<MetricFamily> out;
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
    if (f.size() > 21) {
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
      addSingle(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                MetricType::Counter, (std::stod(f[11]) + std::stod(f[12])) / ticks);
      addSingle(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                std::stod(f[20]));
      addSingle(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                std::stod(f[21]) * page);
      if (double boot = bootTime(); boot > 0) {
        addSingle(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                  MetricType::Gauge, boot + std::stod(f[19]) / ticks);
      }
    }
  }
  if (int n = openFds(); n >= 0) {
    addSingle(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, n);
  }
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    addSingle(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
              static_cast<double>(rl.rlim_cur));
  }
  return out;
}

}  // namespace velkor::exporter
