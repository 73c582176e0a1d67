#include "velkor/scan/scan.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>

#include "velkor/scan/loop.h"
#include "velkor/scan/probe.h"
#include "velkor/scan/ports.h"
#include "velkor/scan/resolver.h"
#include "velkor/utils/network.h"
#include "velkor/utils/tasks.h"

namespace velkor::scan {
namespace {

using Strand = asio::strand<asio::any_io_executor>;
template <class Sig>
using Channel = asio::experimental::channel<Sig>;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using detail::startProbe;

// The four scores of a guess.
GuessedOsResult scoresOf(const OsGuess& g) {
  GuessedOsResult r{{OsWin, 0}, {OsIBMi, 0}, {OsIBMiS, 0}, {OsLinux, 0}};
  r[g.os] = g.score;
  r.erase(OsUnknown);
  return r;
}

}  // namespace

bool NonEmpty(const GuessedOsResult& r) {
  return std::any_of(r.begin(), r.end(), [](const auto& kv) { return kv.second != 0; });
}

asio::awaitable<OsGuess> SmartScanAddr(Context ctx, std::string addr, std::chrono::nanoseconds timeout) {
  if (ctx.stop.requested()) co_return OsGuess{OsUnknown, 100};
  auto target = targetOf(addr);
  auto init = [&](auto handler) { startProbe(ctx.loop, target, timeout, std::move(ctx.stop), std::move(handler)); };
  // Stopping goes through Stop, not through the caller's cancellation. Named values across
  // co_await (CONTRIBUTING.md, "Compiler and library pitfalls").
  auto token = detachedCancel();
  auto probed = asio::async_initiate<decltype(token), void(OsGuess)>(init, token);
  auto r = co_await std::move(probed);
  co_return r;
}

asio::awaitable<GuessedOsResult> SmartPortScanAddr(Context ctx, std::string addr,
                                                   std::chrono::nanoseconds timeout) {
  OsGuess guess = co_await SmartScanAddr(std::move(ctx), std::move(addr), timeout);
  co_return scoresOf(guess);
}

// ---- the one-shot range scan ----

namespace detail {

asio::awaitable<Budget::Unit> takeProbeSlot(std::vector<Stop> stops) {
  return takeUnlessStopped(budgets::probes(), 1, std::move(stops));
}

}  // namespace detail

namespace {

// The state of one range of a one-shot scan: its results wait for the whole range.
struct OneShotScan {
  explicit OneShotScan(asio::any_io_executor l) : loop(l), strand(asio::make_strand(l)), freed(strand) {}
  asio::any_io_executor loop;  // where the address tasks run, in parallel
  Strand strand;               // the accumulator and the slots
  ScanMap res;
  int inflight = 0;
  Channel<void(std::error_code, bool)> freed;  // a slot was given back
};

asio::awaitable<void> runRange(std::shared_ptr<OneShotScan> st, utils::IpRange range, int32_t parallel,
                               std::chrono::nanoseconds timeout) {
  auto task = tasks::enter();
  const std::vector<Stop> none;
  while (auto ip = range.next()) {
    while (st->inflight >= parallel) co_await st->freed.async_receive(use_tuple);
    // A scan runs to its end whoever waits for it: nothing withdraws its turn.
    Budget::Unit slot = co_await detail::takeProbeSlot(none);
    ++st->inflight;
    const asio::ip::address target = toAsio(*ip);
    // The address's task holds the slot until the probe's outcome is recorded, on the strand.
    startProbe(st->loop, target, timeout, std::nullopt,
               asio::bind_executor(st->strand,
                                   [st, ip = *ip, addressTask = tasks::enter(), slot = std::move(slot)](OsGuess g) {
                                     if (g.os != OsUnknown) st->res.emplace(ip.toString(), scoresOf(g));
                                     --st->inflight;
                                     st->freed.try_send(std::error_code{}, true);
                                   }));
  }
  while (st->inflight > 0) co_await st->freed.async_receive(use_tuple);
}

}  // namespace

asio::awaitable<common::Result<ScanMap>> PortScanRange(Context ctx, std::string cidr, int32_t parallelIps,
                                                       std::chrono::nanoseconds portTimeout) {
  auto range = utils::CidrIPsRange(cidr);
  if (!range) co_return range.error();
  auto st = std::make_shared<OneShotScan>(ctx.loop);
  co_await asio::co_spawn(st->strand, runRange(st, std::move(*range), std::max(parallelIps, 1), portTimeout),
                          detachedCancel());
  co_return std::move(st->res);
}

// ---- documents ----

OsResult osResultOf(const GuessedOsResult& r) {
  auto at = [&](GuessedOs os) {
    auto it = r.find(os);
    return it == r.end() ? int64_t{0} : it->second;
  };
  return OsResult{at(OsWin), at(OsIBMi), at(OsIBMiS), at(OsLinux)};
}

OsResult osResultOf(GuessedOs os, int64_t score) {
  OsResult r;
  switch (os) {
    case OsWin: r.windows = score; break;
    case OsIBMi: r.ibmi = score; break;
    case OsIBMiS: r.ibmiSecured = score; break;
    case OsLinux: r.linuxScore = score; break;
    case OsUnknown: break;
  }
  return r;
}

void writeJson(common::json::Writer& w, const OsResult& r) {
  w.beginObject()
      .field("windows", r.windows)
      .field("ibmi", r.ibmi)
      .field("ibmiSecured", r.ibmiSecured)
      .field("linux", r.linuxScore)
      .endObject();
}

void writeJson(common::json::Writer& w, const IpResult& r) {
  w.beginObject().field("ip", r.ip).key("names").strings(r.names).key("guessedOs");
  writeJson(w, r.guessedOs);
  w.endObject();
}

void writeJson(common::json::Writer& w, const Result& r) {
  w.beginObject().field("cidr", r.cidr).field("scanDuration", r.scanDuration).key("error");
  if (r.error) {
    w.str(*r.error);
  } else {
    w.null();
  }
  w.key("ips");
  if (r.ips) {
    w.beginArray();
    for (const auto& ip : *r.ips) writeJson(w, ip);
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
}

namespace {
template <class T>
common::Result<std::string> encode(const T& doc) {
  common::json::Writer w;
  writeJson(w, doc);
  if (!w.ok()) return common::Error::msg(w.error());
  return w.take();
}
}  // namespace

common::Result<std::string> toJson(const IpResult& r) { return encode(r); }
common::Result<std::string> toJson(const Result& r) { return encode(r); }

// ---- lookups ----

namespace {

// Go's rules for a presentation-format domain name: labels of letters, digits, '-' and '_',
// 1 to 63 octets, no '-' at either end of a label, at most 253 octets without the final dot, not
// all digits.
bool isDomainName(std::string_view s) {
  if (s == ".") return true;
  const size_t l = s.size();
  if (l == 0 || l > 254 || (l == 254 && s.back() != '.')) return false;
  char last = '.';
  bool nonNumeric = false;
  size_t partlen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      ++partlen;
    } else if (c >= '0' && c <= '9') {
      ++partlen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partlen;
      nonNumeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || partlen > 63) return false;
  return nonNumeric;
}

struct Lookups {
  explicit Lookups(asio::any_io_executor l) : lookup{l}, strand(asio::make_strand(l)), done(strand) {}
  Context lookup;  // the loop, and a stop nobody requests: the one-shot scan runs to its end
  Strand strand;   // counts the workers
  std::vector<IpResult> ips;
  std::atomic<size_t> next{0};
  int workers = 0;
  Channel<void(std::error_code, bool)> done;
};

// Each worker takes the next host until none is left; each host's names go to its own entry.
asio::awaitable<void> lookupWorker(std::shared_ptr<Lookups> st) {
  auto task = tasks::enter();
  for (size_t i; (i = st->next.fetch_add(1)) < st->ips.size();) {
    st->ips[i].names = co_await LookupAddr(st->lookup, st->ips[i].ip, kLookupTimeout);
  }
}

asio::awaitable<void> runLookups(std::shared_ptr<Lookups> st) {
  const size_t n = std::min(st->ips.size(), static_cast<size_t>(kMaxLookups));
  for (size_t i = 0; i < n; ++i) {
    ++st->workers;
    asio::co_spawn(st->lookup.loop, lookupWorker(st), asio::bind_executor(st->strand, [st](std::exception_ptr) {
                     --st->workers;
                     st->done.try_send(std::error_code{}, true);
                   }));
  }
  while (st->workers > 0) co_await st->done.async_receive(use_tuple);
}

}  // namespace

asio::awaitable<std::vector<std::string>> LookupAddr(Context ctx, std::string addr,
                                                     std::chrono::nanoseconds timeout) {
  auto found = co_await reverseLookup(std::move(ctx), std::move(addr), timeout);
  if (!found) co_return std::vector<std::string>{};
  std::vector<std::string> names;
  for (auto& n : found.value()) {
    if (!isDomainName(n)) co_return std::vector<std::string>{};
    if (n.find('.') != std::string::npos && n.back() != '.') n += '.';
    names.push_back(std::move(n));
  }
  co_return names;
}

asio::awaitable<Result> FormatResult(Context ctx, std::string cidr, int64_t scanDurationMs,
                                     common::Result<ScanMap> scanned) {
  Result doc;
  doc.cidr = std::move(cidr);
  if (!scanned) {
    doc.error = scanned.error().message();
    co_return doc;
  }
  doc.scanDuration = scanDurationMs;
  auto st = std::make_shared<Lookups>(ctx.loop);
  for (auto& [addr, scores] : scanned.value()) {
    st->ips.push_back(IpResult{addr, {}, osResultOf(scores)});
  }
  co_await asio::co_spawn(st->strand, runLookups(st), detachedCancel());
  doc.ips = std::move(st->ips);
  co_return doc;
}

int32_t effectiveParallelIps(int32_t parallelIps) {
  if (parallelIps <= 0) return kDefaultParallelIps;
  return std::min(parallelIps, kMaxParallelIps);
}

std::chrono::nanoseconds effectivePortTimeout(int64_t portTimeoutNs) {
  if (portTimeoutNs <= 0) return kDefaultPortTimeout;
  return std::chrono::nanoseconds(portTimeoutNs);
}

asio::awaitable<common::Result<std::string>> ScanNetworkJson(Context ctx, std::string cidr, int32_t parallelIps,
                                                             int64_t portTimeoutNs) {
  const int32_t parallel = effectiveParallelIps(parallelIps);
  const auto timeout = effectivePortTimeout(portTimeoutNs);
  const auto start = std::chrono::steady_clock::now();
  auto scanned = co_await PortScanRange(ctx, cidr, parallel, timeout);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                      .count();
  auto doc = co_await FormatResult(std::move(ctx), std::move(cidr), ms, std::move(scanned));
  co_return toJson(doc);
}

}  // namespace velkor::scan
