#include <cstddef>

#include "velkor/scan/scan.h"

namespace velkor::scan {
namespace {

// The field of each guessed system, by its number (the keys are kGuessedOsNames).
constexpr int64_t OsResult::*kScoreFields[] = {&OsResult::windows, &OsResult::ibmi, &OsResult::ibmiSecured,
                                               &OsResult::linuxScore};
static_assert(std::size(kScoreFields) == scan_ports::kGuessedOsNames.size());

template <class T>
common::Result<std::string> encode(const T& doc) {
  common::json::Writer w;
  writeJson(w, doc);
  if (!w.ok()) return common::Error::msg(w.error());
  return w.take();
}

}  // namespace

OsResult osResultOf(const GuessedOsResult& r) {
  OsResult out;
  for (size_t os = 0; os < std::size(kScoreFields); ++os) {
    auto it = r.find(static_cast<GuessedOs>(os));
    if (it != r.end()) out.*kScoreFields[os] = it->second;
  }
  return out;
}

OsResult osResultOf(GuessedOs os, int64_t score) {
  OsResult r;
  if (os >= 0 && static_cast<size_t>(os) < std::size(kScoreFields)) r.*kScoreFields[os] = score;
  return r;
}

void writeJson(common::json::Writer& w, const OsResult& r) {
  w.beginObject();
  for (size_t os = 0; os < std::size(kScoreFields); ++os)
    w.field(scan_ports::kGuessedOsNames[os], r.*kScoreFields[os]);
  w.endObject();
}

void writeJson(common::json::Writer& w, const IpResult& r) {
  w.beginObject().field("ip", r.ip).key("names").strings(r.names).key("guessedOs");
  writeJson(w, r.guessedOs);
  if (r.openPorts) {
    w.key("openPorts").beginArray();
    for (uint16_t p : *r.openPorts) w.u64(p);
    w.endArray();
  }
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

common::Result<std::string> toJson(const IpResult& r) { return encode(r); }
common::Result<std::string> toJson(const Result& r) { return encode(r); }

}  // namespace velkor::scan
