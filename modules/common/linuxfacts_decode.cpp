// The reading side of the Linux inventory, used by the agent only.
#include "common/json_read.h"
#include "common/linuxfacts.h"

// The readers of this document's own types live beside them, where the generic readers find them.
namespace common {

using jsonread::At;
using jsonread::Json;

// A value written again as the probe's writer writes it: same key order, escapes and numbers.
static void rewrite(json::Writer& w, const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      w.beginObject();
      for (const auto& [key, value] : j.items()) {
        w.key(key);
        rewrite(w, value);
      }
      w.endObject();
      break;
    case Json::value_t::array:
      w.beginArray();
      for (const Json& value : j) rewrite(w, value);
      w.endArray();
      break;
    case Json::value_t::string: w.str(j.get_ref<const std::string&>()); break;
    case Json::value_t::boolean: w.boolean(j.get<bool>()); break;
    case Json::value_t::number_unsigned: w.u64(j.get<uint64_t>()); break;
    case Json::value_t::number_integer: w.i64(j.get<int64_t>()); break;
    case Json::value_t::number_float: w.f64(j.get<double>()); break;
    default: w.null(); break;
  }
}

// An entry of "errors" is the JSON form of an error the probe met; it is all the agent knows of it.
static void read(const Json& j, const At&, Error& out) {
  json::Writer w;
  rewrite(w, j);
  std::string text = w.take();
  out = Error::withJson(text, text);
}

}  // namespace common

namespace common::linuxfacts {

using jsonread::At;
using jsonread::Json;

static void read(const Json& j, const At& at, NetAdapter& out) {
  out = NetAdapter{};
  if (j.is_null()) return;
  // The interface's keys sit beside "addrExt"; its own reader takes them, "addrs" aside.
  read(j, at, out.iface);
  jsonread::members(j, at, [&](const std::string& key, const Json& v) {
    if (jsonread::equalFold(key, "addrExt")) {
      read(v, at / "addrExt", out.addrExt);
    } else if (jsonread::equalFold(key, "addrs")) {
      const At addrs = at / "addrs";
      if (v.is_null()) {
        out.iface.addrs.reset();
        return;
      }
      if (!v.is_array()) addrs.wrongType(v, "list");
      out.iface.addrs.emplace();
      for (size_t i = 0; i < v.size(); ++i) {
        std::string& text = out.iface.addrs->emplace_back();
        jsonread::members(v[i], addrs[i], [&](const std::string& k, const Json& a) {
          if (jsonread::equalFold(k, "addr")) read(a, addrs[i] / "addr", text);
        });
      }
    }
  });
}

Result<LinuxHostFacts> decodeLinuxHostFacts(std::string_view text) {
  constexpr std::string_view type = "LinuxHostFacts";
  auto doc = jsonread::parseObject(type, text);
  if (!doc) return doc.error();
  LinuxHostFacts facts;
  const At at{type, ""};
  try {
    jsonread::members(*doc, at, [&](const std::string& key, const Json& v) {
      using jsonread::equalFold;
      if (equalFold(key, "os")) read(v, at / "os", facts.os);
      else if (equalFold(key, "processors")) read(v, at / "processors", facts.processors);
      else if (equalFold(key, "disks")) read(v, at / "disks", facts.disks);
      else if (equalFold(key, "disksUsage")) read(v, at / "disksUsage", facts.disksUsage);
      else if (equalFold(key, "networkAdapters")) read(v, at / "networkAdapters", facts.networkAdapters);
      else if (equalFold(key, "memory")) read(v, at / "memory", facts.memory);
      else if (equalFold(key, "errors")) read(v, at / "errors", facts.errors);
    });
  } catch (const jsonread::DecodeError& e) {
    return Error::msg(e.message);
  }
  return facts;
}

}  // namespace common::linuxfacts
