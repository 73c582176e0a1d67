// The reading side of the inventory, used by the agent only (the Windows probe build leaves it out,
// so the JSON library is needed on the agent's platform alone).
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "common/hostinfo.h"

namespace common {
namespace {

using Json = nlohmann::json;

struct DecodeError {
  std::string message;
};

// Every reader, declared first so that each can call the others whatever their order below.
template <class R>
  requires requires { R::fields(); }
void read(const Json& j, const std::string& path, R& out);
void read(const Json& j, const std::string& path, HostIp& out);
void read(const Json& j, const std::string& path, EthernetAdapter& out);
template <class T>
void read(const Json& j, const std::string& path, std::vector<T>& out);
template <class T>
void read(const Json& j, const std::string& path, std::optional<T>& out);

[[noreturn]] void fail(const std::string& path, std::string_view what) {
  throw DecodeError{"HostInfo: \"" + path + "\": " + std::string(what)};
}

std::string kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

[[noreturn]] void wrongType(const std::string& path, const Json& j, std::string_view want) {
  fail(path, "cannot read " + kindOf(j) + " as " + std::string(want));
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

void read(const Json& j, const std::string& path, std::string& out) {
  if (j.is_null()) out.clear();
  else if (j.is_string()) out = j.get<std::string>();
  else wrongType(path, j, "text");
}

void read(const Json& j, const std::string& path, bool& out) {
  if (j.is_null()) out = false;
  else if (j.is_boolean()) out = j.get<bool>();
  else wrongType(path, j, "bool");
}

template <class U>
  requires std::is_unsigned_v<U>
void read(const Json& j, const std::string& path, U& out) {
  constexpr auto width = std::numeric_limits<U>::digits;
  const std::string want = "uint" + std::to_string(width);
  if (j.is_null()) {
    out = 0;
  } else if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > std::numeric_limits<U>::max()) fail(path, "number " + std::to_string(v) + " overflows " + want);
    out = static_cast<U>(v);
  } else if (j.is_number_integer()) {
    fail(path, "number " + std::to_string(j.get<int64_t>()) + " is negative, expected " + want);
  } else if (j.is_number_float()) {
    fail(path, "number " + j.dump() + " is not a whole number within " + want);
  } else {
    wrongType(path, j, want);
  }
}

void read(const Json& j, const std::string& path, DateTime& out) {
  if (j.is_null()) {
    out = DateTime{};
    return;
  }
  if (!j.is_string()) wrongType(path, j, "time");
  auto t = parseRfc3339(j.get<std::string>());
  if (!t) fail(path, t.error().message());
  out = *t;
}

// Calls set(key, value) for every member of an object, with the key as written.
template <class Set>
void members(const Json& j, const std::string& path, Set set) {
  if (!j.is_object()) wrongType(path, j, "object");
  for (const auto& [key, value] : j.items()) set(key, value);
}

template <class R>
  requires requires { R::fields(); }
void read(const Json& j, const std::string& path, R& out) {
  out = R{};
  if (j.is_null()) return;
  members(j, path, [&](const std::string& key, const Json& value) {
    for (const auto& f : R::fields()) {
      if (!equalFold(f.name, key)) continue;
      std::visit([&](auto member) { read(value, join(path, jsonKeyOf(f.name)), out.*member); },
                 f.member);
      return;
    }
  });
}

void read(const Json& j, const std::string& path, HostIp& out) {
  out = HostIp{};
  if (j.is_null()) return;
  members(j, path, [&](const std::string& key, const Json& v) {
    auto p = [&](std::string_view k) { return join(path, k); };
    if (equalFold(key, "isLoopback")) read(v, p("isLoopback"), out.isLoopback);
    else if (equalFold(key, "ipV6")) read(v, p("ipV6"), out.ipV6);
    else if (equalFold(key, "ip")) read(v, p("ip"), out.ip);
    else if (equalFold(key, "netmask")) read(v, p("netmask"), out.netmask);
    else if (equalFold(key, "cidr")) read(v, p("cidr"), out.cidr);
  });
}

template <class T>
void read(const Json& j, const std::string& path, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return;
  if (!j.is_array()) wrongType(path, j, "list");
  for (size_t i = 0; i < j.size(); ++i) read(j[i], path + "[" + std::to_string(i) + "]", out.emplace_back());
}

template <class T>
void read(const Json& j, const std::string& path, std::optional<T>& out) {
  if (j.is_null()) out.reset();
  else read(j, path, out.emplace());
}

void read(const Json& j, const std::string& path, EthernetAdapter& out) {
  out = EthernetAdapter{};
  if (j.is_null()) return;
  members(j, path, [&](const std::string& key, const Json& v) {
    auto p = [&](std::string_view k) { return join(path, k); };
    if (equalFold(key, "adapterType")) read(v, p("adapterType"), out.adapterType);
    else if (equalFold(key, "description")) read(v, p("description"), out.description);
    else if (equalFold(key, "mACAddress")) read(v, p("mACAddress"), out.mACAddress);
    else if (equalFold(key, "manufacturer")) read(v, p("manufacturer"), out.manufacturer);
    else if (equalFold(key, "timeOfLastReset")) read(v, p("timeOfLastReset"), out.timeOfLastReset);
    else if (equalFold(key, "ips")) read(v, p("ips"), out.ips);
    else if (equalFold(key, "dnsHostName")) read(v, p("dnsHostName"), out.dnsHostName);
    else if (equalFold(key, "dnsDomain")) read(v, p("dnsDomain"), out.dnsDomain);
  });
}

}  // namespace

Result<HostInfo> decodeHostInfo(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says where and why.
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos)
      what.remove_prefix(close + 2);
    return Error::msg("invalid JSON: " + std::string(what));
  }
  if (!doc.is_object()) return Error::msg("HostInfo: cannot read " + kindOf(doc) + " as object");
  HostInfo info;
  try {
    members(doc, "", [&](const std::string& key, const Json& v) {
      if (equalFold(key, "os")) read(v, "os", info.os);
      else if (equalFold(key, "bios")) read(v, "bios", info.bios);
      else if (equalFold(key, "computer")) read(v, "computer", info.computer);
      else if (equalFold(key, "processors")) read(v, "processors", info.processors);
      else if (equalFold(key, "shares")) read(v, "shares", info.shares);
      else if (equalFold(key, "logicalDisks")) read(v, "logicalDisks", info.logicalDisks);
      else if (equalFold(key, "diskDrives")) read(v, "diskDrives", info.diskDrives);
      else if (equalFold(key, "diskPartitions")) read(v, "diskPartitions", info.diskPartitions);
      else if (equalFold(key, "ethernetAdapters")) read(v, "ethernetAdapters", info.ethernetAdapters);
      else if (equalFold(key, "errors")) read(v, "errors", info.errors);
    });
  } catch (const DecodeError& e) {
    return Error::msg(e.message);
  }
  return info;
}

}  // namespace common
