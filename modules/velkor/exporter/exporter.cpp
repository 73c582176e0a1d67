#include "velkor/exporter/exporter.h"

#include <CivetServer.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>

#include "common/netaddr.h"
#include "velkor/exporter/families.h"
#include "velkor/exporter/host.h"
#include "velkor/remote/probe.h"
#include "velkor/utils/listen.h"

namespace velkor::exporter {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;

// The scraper's time-out of the request being served on this thread: civetweb calls beginRequest
// and then the collector on the same worker thread.
thread_local double scrapeTimeout = 0;

// The /probe service of the endpoint; set before it listens, cleared after it stops.
std::atomic<remote::ProbeService*> probeService{nullptr};

// Handler threads beside the workers below, with -probe-config: /probe's requests at most, two
// for /metrics beside them, and two that answer the requests over the bound.
constexpr int kProbeThreads = remote::kMaxProbeRequests + 4;

std::optional<std::string> queryVar(const mg_request_info* info, const char* name) {
  if (!info->query_string) return std::nullopt;
  std::string value(std::strlen(info->query_string) + 1, '\0');
  int n = mg_get_var(info->query_string, std::strlen(info->query_string), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<size_t>(n));
  return value;
}

void reply(mg_connection* c, int status, const char* type, const std::string& body) {
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + mg_get_response_code_text(c, status) +
                           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  mg_write(c, head.data(), head.size());
  mg_write(c, body.data(), body.size());
}

// /probe is answered here, before civetweb looks for a handler: the exposer's reads no query.
int serveProbe(mg_connection* c, remote::ProbeService& probe) {
  const mg_request_info* info = mg_get_request_info(c);
  if (std::strcmp(info->request_method, "GET") != 0) {
    reply(c, 405, "text/plain; charset=utf-8", "only GET\n");
    return 405;
  }
  remote::Answer a = probe.serve(queryVar(info, "target"), queryVar(info, "module"), scrapeTimeout);
  reply(c, a.status, a.status == 200 ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8",
        a.body);
  return a.status;
}

int beginRequest(mg_connection* c) {
  scrapeTimeout = 0;
  if (const char* h = mg_get_header(c, "X-Prometheus-Scrape-Timeout-Seconds")) {
    char* end = nullptr;
    double v = std::strtod(h, &end);
    if (end != h && std::isfinite(v) && v > 0) scrapeTimeout = v;
  }
  const mg_request_info* info = mg_get_request_info(c);
  remote::ProbeService* probe = probeService.load();
  if (probe && info->local_uri && std::strcmp(info->local_uri, "/probe") == 0) return serveProbe(c, *probe);
  return 0;
}

// A connection holds a worker from its first byte until its answer is sent, and a scrape may wait
// for the probe: a few slow or silent callers must leave workers for the scrapers. A request whose
// headers have not come whole within the time-out is dropped (civetweb's own is 30 s).
constexpr int kWorkers = 16;
constexpr std::chrono::milliseconds kRequestTimeout{3000};

// A probe run, once killed at its deadline, reports within this.
constexpr auto kAfterDeadline = std::chrono::milliseconds(100);

// What scrapes waiting for the probe share with the runs that answer them, which may outlive the
// collector when they come late.
struct Waits {
  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
};
struct Wait {
  bool done = false;
  std::vector<HostPart> parts;
};

class Collector final : public prometheus::Collectable {
 public:
  explicit Collector(asio::io_context& io) : io_(io), waits_(std::make_shared<Waits>()) {}

  std::vector<MetricFamily> Collect() const override {
    // The host first: its probe run is then already among the agent's own figures.
    std::vector<HostPart> parts = host(probeBudget(scrapeTimeout));
    std::vector<MetricFamily> out = agentFamilies();
    for (auto& f : processFamilies()) out.push_back(std::move(f));
    if (remote::ProbeService* probe = probeService.load())
      for (auto& f : remoteFamilies(probe->requestFigures())) out.push_back(std::move(f));
    MetricFamily success{"velkor_probe_success",
                         "Whether the host's probe answered this scrape's question (1) or failed or was late (0).",
                         prometheus::MetricType::Gauge,
                         {}};
    for (auto& p : parts) {
      ClientMetric m;
      m.label = {{"metric", p.metric}, {"probe", p.probe}};
      m.gauge.value = p.ok ? 1 : 0;
      success.metric.push_back(std::move(m));
      for (auto& f : p.families) out.push_back(std::move(f));
    }
    out.push_back(std::move(success));
    return out;
  }

  void stop() {
    std::lock_guard l(waits_->m);
    waits_->stopping = true;
    waits_->cv.notify_all();
  }

 private:
  // The host's parts, or all of them failed when the probe is later than the budget.
  std::vector<HostPart> host(std::chrono::steady_clock::duration budget) const {
    auto wait = std::make_shared<Wait>();
    auto waits = waits_;
    asio::co_spawn(io_, readHost(budget), [wait, waits](std::exception_ptr ep, std::vector<HostPart> parts) {
      std::lock_guard l(waits->m);
      if (!ep) wait->parts = std::move(parts);
      wait->done = true;
      waits->cv.notify_all();
    });
    std::unique_lock l(waits->m);
    waits->cv.wait_for(l, budget + kAfterDeadline, [&] { return wait->done || waits->stopping; });
    if (!wait->done || wait->parts.empty()) return failedHostParts();
    return std::move(wait->parts);
  }

  asio::io_context& io_;
  std::shared_ptr<Waits> waits_;
};

// civetweb's listener notices a stop only between connections or at its poll's two-second
// time-out; connections made while it stops let it go at once.
void stopNow(std::unique_ptr<prometheus::Exposer>& exposer, const asio::ip::address& host, int port) {
  std::atomic<bool> stopped{false};
  std::thread waker([&] {
    asio::io_context io;
    while (!stopped.load()) {
      asio::ip::tcp::socket s(io);
      asio::error_code ec;
      s.connect(asio::ip::tcp::endpoint(host, static_cast<uint16_t>(port)), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  exposer.reset();
  stopped.store(true);
  waker.join();
}

class EndpointImpl final : public Endpoint {
 public:
  EndpointImpl(std::shared_ptr<Collector> c, std::unique_ptr<prometheus::Exposer> e, asio::ip::address host)
      : collector_(std::move(c)), exposer_(std::move(e)), host_(host) {}
  ~EndpointImpl() override {
    collector_->stop();
    if (remote::ProbeService* probe = probeService.load()) probe->stop();
    stopNow(exposer_, host_, port());
    probeService.store(nullptr);
  }
  int port() const override {
    auto ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
  }

 private:
  std::shared_ptr<Collector> collector_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  asio::ip::address host_;  // where the listener is reached from this machine
};

// The host of the listener's address, where this machine reaches it (loopback for every address).
asio::ip::address reachableHost(const std::string& grpcForm) {
  const std::string host = grpcForm.substr(0, grpcForm.rfind(':'));
  asio::error_code ec;
  auto a = asio::ip::make_address(common::net::unbracketed(host), ec);
  if (ec || a.is_unspecified()) return asio::ip::address_v4::loopback();
  return a;
}

// The listener's address as civetweb takes it; every address is both families where civetweb has
// IPv6 ("+port").
std::string civetAddress(const std::string& grpcForm) {
  const std::string any = "[::]:";
  if (grpcForm.rfind(any, 0) != 0) return grpcForm;
  std::string both(1, '+');
  both.append(grpcForm, any.size());
  return both;
}

}  // namespace

std::chrono::steady_clock::duration probeBudget(double scrapeTimeoutSeconds) {
  std::chrono::duration<double> bound = kScrapeBound;
  if (scrapeTimeoutSeconds > 0) bound = std::min(bound, std::chrono::duration<double>(scrapeTimeoutSeconds));
  // A fifth of the bound is left for the rest of the scrape: the other figures and the transfer.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound * 0.8);
}

common::Result<std::unique_ptr<Endpoint>> StartEndpoint(const std::string& address, asio::io_context& io,
                                                        remote::ProbeService* probe) {
  auto at = checkListenAddress(address);
  if (!at) return at.error();
  // Debian's civetweb is built without IPv6: say so instead of failing to bind. Every address
  // ("[::]" here) is then every IPv4 address.
  constexpr unsigned kCivetIpv6 = 8;
  if (at->front() == '[' && at->rfind("[::]:", 0) != 0 && !mg_check_feature(kCivetIpv6)) {
    return common::Error::msg("listen tcp " + address + ": IPv6 is not available for the metrics endpoint");
  }
  static CivetCallbacks callbacks = [] {
    CivetCallbacks c;
    c.begin_request = beginRequest;
    return c;
  }();
  std::unique_ptr<prometheus::Exposer> exposer;
  probeService.store(probe);
  try {
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", civetAddress(*at), "num_threads",
                                 std::to_string(kWorkers + (probe ? kProbeThreads : 0)), "request_timeout_ms",
                                 std::to_string(kRequestTimeout.count())},
        &callbacks);
  } catch (const std::exception&) {
    probeService.store(nullptr);
    return common::Error::msg("listen tcp " + address + ": bind: address not available or in use");
  }
  auto collector = std::make_shared<Collector>(io);
  exposer->RegisterCollectable(collector);
  return std::unique_ptr<Endpoint>(
      std::make_unique<EndpointImpl>(std::move(collector), std::move(exposer), reachableHost(*at)));
}

}  // namespace velkor::exporter
