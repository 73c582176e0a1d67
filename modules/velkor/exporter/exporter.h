#pragma once
// The HTTP endpoint that Prometheus scrapes: GET /metrics answers the agent's own figures, the
// process_* figures and the host's metrics, read through the agent's probe at scrape time.

#include <chrono>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "common/error.h"

namespace velkor::remote {
class ProbeService;
}

namespace velkor::exporter {

// A scrape answers within this, whatever the probe does; the scraper's own time-out shortens it.
inline constexpr std::chrono::milliseconds kScrapeBound{5000};

class Endpoint {
 public:
  virtual ~Endpoint() = default;  // stops serving; a scrape waiting for the probe answers at once
  // The port listened on (the one chosen by the system when the address asked for port 0).
  virtual int port() const = 0;
};

// Serves /metrics on address, host:port by the rules of the gRPC listener; probe runs and their
// waiting happen on io. With probe (which outlives the endpoint), /probe is served too, and its
// figures are among /metrics'. The error is the text of the listener's failure.
common::Result<std::unique_ptr<Endpoint>> StartEndpoint(const std::string& address, asio::io_context& io,
                                                        remote::ProbeService* probe = nullptr);

// How long a scrape may wait for the host's probe, given the scraper's time-out in seconds (the
// X-Prometheus-Scrape-Timeout-Seconds header; 0 or less when it sent none).
std::chrono::steady_clock::duration probeBudget(double scrapeTimeoutSeconds);

}  // namespace velkor::exporter
