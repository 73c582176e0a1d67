#pragma once
// The metric kinds of a host, one row each: the single place a kind is named. Both probes take
// their names from it, the agent its own host's kinds and the kinds it asks of a Windows host.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace common {

enum class HostKind { Linux, Windows };

// "linux" or "windows": the host type as the agent's answers print it.
constexpr std::string_view hostTypeName(HostKind host) { return host == HostKind::Windows ? "windows" : "linux"; }

// The probe programs, by the stem of their file names.
inline constexpr std::string_view kLinuxProbe = "hostfacts";
inline constexpr std::string_view kWindowsProbe = "wmifacts";

struct MetricKind {
  std::string_view name;
  // Its value in the agent's schema (`MetricTypes`); none for a kind the agent asks by name only.
  std::optional<int> schema;
  HostKind host;
  // Measured over an interval the caller gives.
  bool timed;
  // The probe that answers it, and the kind's value in that probe's own numbering (0 is the
  // probe's "UNKNOWN", no kind).
  std::string_view probe;
  int probeNumber;
};

inline constexpr MetricKind kMetricKinds[] = {
    // name, schema, host, timed, probe, probe's number
    {"WIN_RETRIEVE_HOST_INFO", std::nullopt, HostKind::Windows, false, kWindowsProbe, 1},
    {"WIN_LOGICAL_DISKS", 0, HostKind::Windows, false, kWindowsProbe, 2},
    {"WIN_CPU_METRICS", 1, HostKind::Windows, false, kWindowsProbe, 3},
    {"WIN_MEM_METRICS", 2, HostKind::Windows, false, kWindowsProbe, 4},
    {"WIN_LOAD_METRICS", 6, HostKind::Windows, false, kWindowsProbe, 5},
    {"LNX_CPU_METRICS", 4, HostKind::Linux, true, kLinuxProbe, 1},
    {"LNX_MEM_METRICS", 5, HostKind::Linux, false, kLinuxProbe, 2},
    {"LNX_LOGICAL_DISKS", 3, HostKind::Linux, false, kLinuxProbe, 3},
    {"LNX_LOAD_METRICS", 7, HostKind::Linux, true, kLinuxProbe, 4},
};

// The row named `name`: code that means one kind names it here, and a name not in the table does
// not compile.
consteval const MetricKind& metricKind(std::string_view name) {
  for (const MetricKind& k : kMetricKinds)
    if (k.name == name) return k;
  throw "not a metric kind";
}

// The row the schema numbers `schema`; nullptr for a number without a kind.
constexpr const MetricKind* metricKindOfSchema(int schema) {
  for (const MetricKind& k : kMetricKinds)
    if (k.schema == schema) return &k;
  return nullptr;
}

// The row of `probe`'s own number `number`; nullptr for a number of no kind of it.
constexpr const MetricKind* metricKindOfProbe(std::string_view probe, int number) {
  for (const MetricKind& k : kMetricKinds)
    if (k.probe == probe && k.probeNumber == number) return &k;
  return nullptr;
}

// A probe's `metricNames`: its kinds by its own numbers, and "UNKNOWN" at 0. Filled in ascending
// order of the numbers, since the order a walk of the map gives follows the order of filling.
std::unordered_map<int, std::string> probeMetricNames(std::string_view probe);

}  // namespace common
