// The probe's documents as scrape figures: arbitrary bytes give parts that either failed with no
// figure or hold figures with one sample per label set, for the Linux inventory and each of the
// Windows documents alike.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "velkor/exporter/hostdocs.h"

using fuzz::check;

namespace {

void checkParts(const std::vector<velkor::exporter::HostPart>& parts) {
  for (const auto& p : parts) {
    check(p.ok || p.families.empty(), "a failed part has no figure");
    for (const auto& f : p.families) {
      std::set<std::vector<prometheus::ClientMetric::Label>> seen;
      for (const auto& m : f.metric) check(seen.insert(m.label).second, "one sample per label set");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkParts(velkor::exporter::linuxHostParts(text));
  checkParts(velkor::exporter::windowsHostParts(text, text, text));
  return 0;
}
