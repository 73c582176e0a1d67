#include "velkor/scan/arguments.h"

#include <algorithm>

namespace velkor::scan {

int32_t effectiveParallelIps(int32_t parallelIps) {
  if (parallelIps <= 0) return kDefaultParallelIps;
  return std::min(parallelIps, kMaxParallelIps);
}

std::chrono::nanoseconds effectivePortTimeout(int64_t portTimeoutNs) {
  if (portTimeoutNs <= 0) return kDefaultPortTimeout;
  return std::chrono::nanoseconds(portTimeoutNs);
}

}  // namespace velkor::scan
