#pragma once
// The agent's own figures as metric families: build, calls, probe runs, scans, tasks, and the
// standard process_* figures.

#include <prometheus/metric_family.h>

#include <map>
#include <string>
#include <vector>

#include "velkor/remote/probe.h"

namespace velkor::exporter {

// velkor_remote_requests_total{module,outcome}, velkor_remote_request_duration_seconds{module}.
std::vector<prometheus::MetricFamily> remoteFamilies(const std::map<std::string, remote::RequestFigures>& figs);

// velkor_build_info, velkor_calls_*, velkor_probe_runs_total, velkor_probe_duration_seconds,
// velkor_scan*, velkor_tasks.
std::vector<prometheus::MetricFamily> agentFamilies();

// process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_resident_memory_bytes, process_start_time_seconds; those the system cannot tell are left
// out.
std::vector<prometheus::MetricFamily> processFamilies();

// Appends a family of one unlabelled counter or gauge (what each process_* figure is).
void addSingle(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
               prometheus::MetricType type, double v);

}  // namespace velkor::exporter
