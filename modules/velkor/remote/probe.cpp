#include "velkor/remote/probe.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>

#include <asio/co_spawn.hpp>

#include "velkor/exporter/hostdocs.h"
#include "velkor/probes/winprobe.h"
#include "velkor/utils/figures.h"

namespace velkor::remote {
namespace {

using Clock = std::chrono::steady_clock;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A probe run, once killed at its deadline, reports within this.
constexpr auto kAfterDeadline = std::chrono::milliseconds(200);
constexpr std::string_view kLate = "no answer within the deadline";

struct Flight {
  bool done = false;
  Answer answer;
  std::string outcome;
};

// One request's probe runs: a document or an error for each figure, once its run ends.
struct Runs {
  std::vector<std::optional<common::Result<std::string>>> docs;
};

MetricFamily gauge(std::string name, std::string help, double v, std::vector<ClientMetric::Label> labels = {}) {
  MetricFamily f{std::move(name), std::move(help), MetricType::Gauge, {}};
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  f.metric.push_back(std::move(m));
  return f;
}

// A host's answer: the figures that came, and which did not.
struct Reading {
  std::vector<exporter::HostPart> parts;
  std::vector<std::string> steps;  // the figure name of each part
  bool authFailed = false;
  std::string errors;  // "disks: message; cpu: message" for the log
};

std::string exposition(const std::vector<exporter::HostPart>& parts, const std::vector<std::string>& steps,
                       Clock::duration took) {
  std::vector<MetricFamily> out;
  bool ok = !parts.empty();
  MetricFamily step{"velkor_probe_step_success",
                    "Whether this figure of the target was read (1) or not (0).",
                    MetricType::Gauge,
                    {}};
  for (size_t i = 0; i < parts.size(); ++i) {
    ok = ok && parts[i].ok;
    ClientMetric m;
    m.label = {{"step", steps[i]}};
    m.gauge.value = parts[i].ok ? 1 : 0;
    step.metric.push_back(std::move(m));
    if (parts[i].ok)
      for (const auto& f : parts[i].families) out.push_back(f);
  }
  out.push_back(gauge("probe_success", "Whether every figure of the target was read.", ok ? 1 : 0));
  out.push_back(gauge("probe_duration_seconds", "How long the probe of the target took.",
                      std::chrono::duration<double>(took).count()));
  out.push_back(std::move(step));
  return prometheus::TextSerializer().Serialize(out);
}

}  // namespace

struct ProbeService::State : std::enable_shared_from_this<ProbeService::State> {
  State(asio::io_context& i, ProbeConfig c, std::shared_ptr<LoggersT> l)
      : io(i), log(std::move(l)), config(std::make_shared<const ProbeConfig>(std::move(c))) {}

  asio::io_context& io;
  std::shared_ptr<LoggersT> log;
  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  std::shared_ptr<const ProbeConfig> config;
  int active = 0;
  std::map<std::string, std::shared_ptr<Flight>> flights;
  std::map<std::string, Clock::time_point> backoff;
  std::map<std::string, RequestFigures> figures;

  void record(const std::string& module, const std::string& outcome, Clock::time_point start) {
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard l(m);
    RequestFigures& f = figures[module];
    ++f.outcomes[outcome];
    ++f.count;
    f.sumSeconds += s;
    const auto& bounds = figures::kProbeDurationBounds;
    auto b = std::lower_bound(bounds.begin(), bounds.end(), s);
    if (b != bounds.end()) ++f.buckets[static_cast<size_t>(b - bounds.begin())];
  }

  // One figure's run; its answer is kept in runs even when the request no longer waits for it.
  static asio::awaitable<void> ask(std::shared_ptr<State> self, std::shared_ptr<Runs> runs, size_t i,
                                   std::string name, std::string host, Module mod, Clock::duration bound,
                                   Clock::time_point end) {
    std::optional<Clock::time_point> by = end;
    scan::Stop never;
    auto doc = co_await probes::retrieveRemote(std::move(name), std::move(host), mod.user, mod.password, mod.caFile,
                                               bound, budgets::probeRuns(), never, by);
    std::lock_guard l(self->m);
    runs->docs[i] = std::move(doc);
    self->cv.notify_all();
  }

  // Asks every figure of the module at once and waits for them until end.
  Reading read(const Module& mod, const Target& t, Clock::time_point end) {
    auto runs = std::make_shared<Runs>();
    runs->docs.resize(mod.figures.size());
    const std::string host = transportAddress(mod.transport, t);
    const auto bound = std::chrono::duration_cast<Clock::duration>(mod.timeout);
    for (size_t i = 0; i < mod.figures.size(); ++i) {
      std::string name(mod.figures[i]->name);
      asio::co_spawn(io, ask(shared_from_this(), runs, i, name, host, mod, bound, end), [](std::exception_ptr) {});
    }
    std::vector<std::optional<common::Result<std::string>>> docs;
    {
      std::unique_lock l(m);
      cv.wait_until(l, end + kAfterDeadline, [&] {
        return stopping ||
               std::all_of(runs->docs.begin(), runs->docs.end(), [](const auto& d) { return d.has_value(); });
      });
      docs = runs->docs;
    }
    Reading r;
    for (size_t i = 0; i < mod.figures.size(); ++i) {
      const common::MetricKind& kind = *mod.figures[i];
      common::Result<std::string> doc = docs[i] ? *docs[i] : common::Error::msg(std::string(kLate));
      r.steps.emplace_back(figureName(kind));
      r.parts.push_back(exporter::windowsHostPart(kind, doc));
      if (!doc) {
        const std::string& why = doc.error().message();
        if (why.find("access denied") != std::string::npos) r.authFailed = true;
        if (!r.errors.empty()) r.errors += "; ";
        r.errors += r.steps.back() + ": " + why;
      } else if (!r.parts.back().ok) {
        if (!r.errors.empty()) r.errors += "; ";
        r.errors += r.steps.back() + ": a document without its figures";
      }
    }
    return r;
  }
};

std::chrono::steady_clock::duration requestDeadline(std::chrono::nanoseconds moduleTimeout,
                                                    double scrapeTimeoutSeconds) {
  auto d = std::chrono::duration_cast<Clock::duration>(moduleTimeout);
  if (scrapeTimeoutSeconds > 0) {
    // Half a second is left for the answer's transfer; a scraper's time-out under that still
    // gets a tenth of itself.
    double s = std::max(scrapeTimeoutSeconds - 0.5, scrapeTimeoutSeconds / 10);
    d = std::min(d, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
  }
  return d;
}

ProbeService::ProbeService(asio::io_context& io, ProbeConfig config, std::shared_ptr<LoggersT> log)
    : state_(std::make_shared<State>(io, std::move(config), std::move(log))) {}

ProbeService::~ProbeService() { stop(); }

void ProbeService::stop() {
  std::lock_guard l(state_->m);
  state_->stopping = true;
  state_->cv.notify_all();
}

void ProbeService::replace(ProbeConfig config) {
  auto next = std::make_shared<const ProbeConfig>(std::move(config));
  std::lock_guard l(state_->m);
  state_->config = std::move(next);
  // A changed account or transport is tried again at once.
  state_->backoff.clear();
}

Answer ProbeService::serve(const std::optional<std::string>& target, const std::optional<std::string>& module,
                           double scrapeTimeoutSeconds) {
  State& s = *state_;
  const auto start = Clock::now();
  std::shared_ptr<const ProbeConfig> config;
  {
    std::lock_guard l(s.m);
    config = s.config;
  }
  // An unknown module is counted without its name: the label's values stay the configuration's.
  auto refuse = [&](const std::string& label, const std::string& why) {
    s.record(label, "refused", start);
    return Answer{400, why + "\n"};
  };
  if (!module || module->empty()) return refuse("", "missing module");
  auto found = config->modules.find(*module);
  if (found == config->modules.end()) return refuse("", "unknown module");
  const Module& mod = found->second;
  if (!target || target->empty()) return refuse(mod.name, "missing target");
  auto t = parseTarget(*target);
  if (!t) return refuse(mod.name, "malformed target: neither a DNS name nor an IP address");
  if (!mod.allowed.allows(*t)) return refuse(mod.name, "target not in allowed_targets of module " + mod.name);

  bool busy = false;
  {
    std::lock_guard l(s.m);
    busy = s.active >= kMaxProbeRequests;
    if (!busy) ++s.active;
  }
  if (busy) {
    s.record(mod.name, "busy", start);
    return Answer{503, "too many probe requests at once\n"};
  }
  struct Slot {
    State& s;
    ~Slot() {
      std::lock_guard l(s.m);
      --s.active;
    }
  } slot{s};

  const auto end = start + requestDeadline(mod.timeout, scrapeTimeoutSeconds);
  const std::string key = t->name + '\n' + mod.name;
  std::unique_lock l(s.m);
  if (auto b = s.backoff.find(key); b != s.backoff.end() && Clock::now() < b->second) {
    l.unlock();
    exporter::HostPart held{"", "auth_backoff", false, {}};
    std::string body = exposition({held}, {"auth_backoff"}, Clock::now() - start);
    s.record(mod.name, "auth_backoff", start);
    return Answer{200, std::move(body)};
  }
  if (auto f = s.flights.find(key); f != s.flights.end()) {
    // The same question is being asked: its answer is this one's too.
    auto flight = f->second;
    s.cv.wait_until(l, end + kAfterDeadline, [&] { return flight->done || s.stopping; });
    if (flight->done) {
      Answer a = flight->answer;
      std::string outcome = flight->outcome;
      l.unlock();
      s.record(mod.name, outcome, start);
      return a;
    }
    l.unlock();
    std::vector<exporter::HostPart> parts;
    std::vector<std::string> steps;
    for (const auto* kind : mod.figures) {
      parts.push_back(exporter::windowsHostPart(*kind, common::Error::msg(std::string(kLate))));
      steps.emplace_back(figureName(*kind));
    }
    s.record(mod.name, "failure", start);
    return Answer{200, exposition(parts, steps, Clock::now() - start)};
  }
  auto flight = std::make_shared<Flight>();
  s.flights[key] = flight;
  l.unlock();

  Reading r = s.read(mod, *t, end);
  const bool ok = std::all_of(r.parts.begin(), r.parts.end(), [](const auto& p) { return p.ok; });
  if (!ok)
    s.log->Warning.Printf("probe of %s for module %s failed: %s", t->name.c_str(), mod.name.c_str(),
                          r.errors.c_str());
  Answer a{200, exposition(r.parts, r.steps, Clock::now() - start)};
  const std::string outcome = ok ? "success" : "failure";

  l.lock();
  if (r.authFailed) s.backoff[key] = Clock::now() + kAuthBackoff;
  flight->answer = a;
  flight->outcome = outcome;
  flight->done = true;
  s.flights.erase(key);
  s.cv.notify_all();
  l.unlock();
  s.record(mod.name, outcome, start);
  return a;
}

std::map<std::string, RequestFigures> ProbeService::requestFigures() const {
  std::lock_guard l(state_->m);
  return state_->figures;
}

}  // namespace velkor::remote
