#include "velkor/exporter/families.h"

#include <limits>
#include <string>
#include <utility>

#include "velkor/probes/ownhost.h"
#include "velkor/utils/budget.h"
#include "velkor/utils/figures.h"
#include "velkor/utils/tasks.h"

namespace velkor::exporter {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

void gauge(MetricFamily& f, double v, Labels labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  f.metric.push_back(std::move(m));
}

void counter(MetricFamily& f, double v, Labels labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = v;
  f.metric.push_back(std::move(m));
}

std::string str(std::string_view s) { return std::string(s); }

void calls(std::vector<MetricFamily>& out) {
  auto inProgress = family("velkor_calls_in_progress", "Calls of the gRPC service being served now.",
                           MetricType::Gauge);
  auto total = family("velkor_calls_total", "Calls of the gRPC service answered, by method and status code.",
                      MetricType::Counter);
  for (const auto& [method, f] : figures::methods()) {
    gauge(inProgress, static_cast<double>(f->inProgress.load(std::memory_order_relaxed)), {{"method", method}});
    for (size_t code = 0; code < figures::kStatusCodeNames.size(); ++code) {
      const uint64_t n = f->finished[code].load(std::memory_order_relaxed);
      // OK is always there, so that a method's rate starts from zero; other codes once they happen.
      if (n == 0 && code != 0) continue;
      counter(total, static_cast<double>(n), {{"method", method}, {"code", str(figures::kStatusCodeNames[code])}});
    }
  }
  out.push_back(std::move(inProgress));
  out.push_back(std::move(total));
}

// A histogram of durations in the bounds of kProbeDurationBounds, its buckets not cumulative.
template <class Figures>
ClientMetric durations(Labels labels, const Figures& f) {
  ClientMetric m;
  m.label = std::move(labels);
  m.histogram.sample_count = f.count;
  m.histogram.sample_sum = f.sumSeconds;
  uint64_t cumulative = 0;
  for (size_t b = 0; b < figures::kProbeDurationBounds.size(); ++b) {
    cumulative += f.buckets[b];
    m.histogram.bucket.push_back({cumulative, figures::kProbeDurationBounds[b]});
  }
  m.histogram.bucket.push_back({f.count, std::numeric_limits<double>::infinity()});
  return m;
}

void probeRuns(std::vector<MetricFamily>& out) {
  auto runs = family("velkor_probe_runs_total", "Runs of a probe program, by how they ended.", MetricType::Counter);
  auto duration = family("velkor_probe_duration_seconds", "Wall time of probe runs.", MetricType::Histogram);
  for (const auto& [probe, f] : figures::probes()) {
    for (size_t o = 0; o < figures::kProbeOutcomeNames.size(); ++o) {
      counter(runs, static_cast<double>(f.runs[o]),
              {{"probe", probe}, {"outcome", str(figures::kProbeOutcomeNames[o])}});
    }
    duration.metric.push_back(durations({{"probe", probe}}, f));
  }
  out.push_back(std::move(runs));
  out.push_back(std::move(duration));
}

void scans(std::vector<MetricFamily>& out) {
  auto& s = figures::scans();
  auto oneShot = family("velkor_scans_in_progress", "One-shot range scans running now.", MetricType::Gauge);
  gauge(oneShot, s.scansInProgress.load(std::memory_order_relaxed));
  auto ranges = family("velkor_stream_ranges_in_progress", "Ranges running now on streamed scans.",
                       MetricType::Gauge);
  gauge(ranges, s.rangesInProgress.load(std::memory_order_relaxed));
  auto probed = family("velkor_scan_addresses_probed_total", "Addresses whose probe ran to its end.",
                       MetricType::Counter);
  counter(probed, static_cast<double>(s.addressesProbed.load(std::memory_order_relaxed)));
  auto found = family("velkor_scan_hosts_found_total", "Hosts that answered a probe, by guessed system.",
                      MetricType::Counter);
  for (size_t i = 0; i < figures::kGuessedOsNames.size(); ++i) {
    counter(found, static_cast<double>(s.hostsFound[i].load(std::memory_order_relaxed)),
            {{"os", str(figures::kGuessedOsNames[i])}});
  }
  auto cap = family("velkor_scan_connect_rate_cap",
                    "Connection attempts per second that every scan of the agent together may start (0: no cap).",
                    MetricType::Gauge);
  gauge(cap, s.connectRateCap.load(std::memory_order_relaxed));
  auto waited = family("velkor_scan_connect_wait_seconds_total",
                       "Time connection attempts spent waiting for their turn under a connect rate.",
                       MetricType::Counter);
  counter(waited, static_cast<double>(s.connectWaitNs.load(std::memory_order_relaxed)) / 1e9);
  out.push_back(std::move(oneShot));
  out.push_back(std::move(ranges));
  out.push_back(std::move(probed));
  out.push_back(std::move(found));
  out.push_back(std::move(cap));
  out.push_back(std::move(waited));
}

// The budgets shared by every call: what each holds, what waits for it, and its size.
void budgets(std::vector<MetricFamily>& out) {
  const auto f = budgets::figures();
  auto inUse = family("velkor_budget_in_use", "Units of a shared budget held now.", MetricType::Gauge);
  auto waiting = family("velkor_budget_waiting", "Work waiting for a unit of a shared budget.", MetricType::Gauge);
  auto size = family("velkor_budget_capacity", "Units a shared budget holds at most.", MetricType::Gauge);
  for (const auto& b : f.budgets) {
    const std::string label = str(b.row->label);
    gauge(inUse, static_cast<double>(b.inUse), {{"budget", label}});
    gauge(waiting, static_cast<double>(b.waiting), {{"budget", label}});
    gauge(size, static_cast<double>(b.capacity), {{"budget", label}});
  }
  auto open = family("velkor_connections", "Connections accepted on the gRPC port and still open.",
                     MetricType::Gauge);
  gauge(open, static_cast<double>(f.connections));
  auto refused = family(
      "velkor_accept_failures_total",
      "Accepts on the gRPC port that the system refused for want of a descriptor (each is tried again).",
      MetricType::Counter);
  counter(refused, static_cast<double>(f.refused));
  out.push_back(std::move(inUse));
  out.push_back(std::move(waiting));
  out.push_back(std::move(size));
  out.push_back(std::move(open));
  out.push_back(std::move(refused));
}

}  // namespace

void addSingle(std::vector<MetricFamily>& out, std::string name, std::string help, MetricType type, double v) {
  ClientMetric m;
  if (type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  out.push_back(MetricFamily{std::move(name), std::move(help), type, {m}});
}

std::vector<MetricFamily> remoteFamilies(const std::map<std::string, remote::RequestFigures>& figs) {
  auto total = family("velkor_remote_requests_total", "Requests of /probe answered, by module and outcome.",
                      MetricType::Counter);
  auto duration = family("velkor_remote_request_duration_seconds", "Wall time of /probe requests.",
                         MetricType::Histogram);
  for (const auto& [module, f] : figs) {
    for (const auto& [outcome, n] : f.outcomes)
      counter(total, static_cast<double>(n), {{"module", module}, {"outcome", outcome}});
    duration.metric.push_back(durations({{"module", module}}, f));
  }
  std::vector<MetricFamily> out;
  out.push_back(std::move(total));
  out.push_back(std::move(duration));
  return out;
}

std::vector<MetricFamily> agentFamilies() {
  std::vector<MetricFamily> out;
  auto info = family("velkor_build_info", "The agent's version and host type; always 1.", MetricType::Gauge);
  gauge(info, 1, {{"host_type", str(probes::hostType())}, {"version", VELKOR_VERSION}});
  out.push_back(std::move(info));
  calls(out);
  probeRuns(out);
  scans(out);
  auto live = family("velkor_tasks", "Live tasks of the agent (running_routines of GetServerStatus).",
                     MetricType::Gauge);
  gauge(live, static_cast<double>(tasks::live()));
  out.push_back(std::move(live));
  budgets(out);
  return out;
}

}  // namespace velkor::exporter
