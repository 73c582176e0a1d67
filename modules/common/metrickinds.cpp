#include "common/metrickinds.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace common {

std::unordered_map<int, std::string> probeMetricNames(std::string_view probe) {
  std::vector<std::pair<int, std::string>> rows = {{0, "UNKNOWN"}};
  for (const MetricKind& k : kMetricKinds)
    if (k.probe == probe) rows.emplace_back(k.probeNumber, std::string(k.name));
  std::sort(rows.begin(), rows.end());
  return {rows.begin(), rows.end()};
}

}  // namespace common
