#pragma once
// The host's metrics for scraping, asked of the agent's own probe at scrape time.

#include <chrono>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkor/exporter/hostdocs.h"

namespace velkor::exporter {

// The parts a host reading yields, all failed: what a scrape reports when the probe is late.
std::vector<HostPart> failedHostParts();

// Reads the host through its probe, each run bounded by deadline.
asio::awaitable<std::vector<HostPart>> readHost(std::chrono::steady_clock::duration deadline);

}  // namespace velkor::exporter
