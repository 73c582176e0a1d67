#include "velkor/remote/config.h"

#include "velkor/exporter/hostdocs.h"

namespace velkor::remote {

const common::MetricKind* figureKind(std::string_view name) {
  if (name == "disks") return &exporter::kWinDisks;
  if (name == "cpu") return &exporter::kWinCpu;
  if (name == "memory") return &exporter::kWinMemory;
  if (name == "load") return &exporter::kWinLoad;
  return nullptr;
}

std::string_view figureName(const common::MetricKind& kind) {
  for (std::string_view n : {"disks", "cpu", "memory", "load"})
    if (figureKind(n) == &kind) return n;
  return kind.name;
}

}  // namespace velkor::remote
