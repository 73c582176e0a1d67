#pragma once
// The readers shared by the inventory decoders (inside common only). A failure is thrown as
// DecodeError with the path of the value ("os.caption"), and caught at the decoder's entry.
//
// The generic readers call `read` unqualified: a decoder's own record readers are found at the
// point of use when they are declared in their record's namespace.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace common {
// The documented key of a field name (hostinfo.h).
std::string jsonKeyOf(std::string_view fieldName);
}  // namespace common

namespace common::jsonread {

// Members in the order written, so that values passed through keep it.
using Json = nlohmann::ordered_json;

struct DecodeError {
  std::string message;
};

// "type": the document's name in the messages ("HostInfo").
[[noreturn]] inline void fail(std::string_view type, const std::string& path, std::string_view what) {
  throw DecodeError{std::string(type) + ": \"" + path + "\": " + std::string(what)};
}

inline std::string kindOf(const Json& j) {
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

// The reading context: the document's name and the path of the value read.
struct At {
  std::string_view type;
  std::string path;
  At operator/(std::string_view key) const {
    return {type, path.empty() ? std::string(key) : path + "." + std::string(key)};
  }
  At operator[](size_t i) const { return {type, path + "[" + std::to_string(i) + "]"}; }
  [[noreturn]] void fail(std::string_view what) const { jsonread::fail(type, path, what); }
  [[noreturn]] void wrongType(const Json& j, std::string_view want) const {
    fail("cannot read " + kindOf(j) + " as " + std::string(want));
  }
};

inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

inline void read(const Json& j, const At& at, std::string& out) {
  if (j.is_null()) out.clear();
  else if (j.is_string()) out = j.get<std::string>();
  else at.wrongType(j, "text");
}

inline void read(const Json& j, const At& at, bool& out) {
  if (j.is_null()) out = false;
  else if (j.is_boolean()) out = j.get<bool>();
  else at.wrongType(j, "bool");
}

template <class I>
concept Integer = std::is_integral_v<I> && !std::is_same_v<I, bool>;

template <Integer I>
void read(const Json& j, const At& at, I& out) {
  using Limits = std::numeric_limits<I>;
  const std::string want = (std::is_signed_v<I> ? "int" : "uint") +
                           std::to_string(Limits::digits + Limits::is_signed);
  if (j.is_null()) {
    out = 0;
  } else if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(Limits::max())) at.fail("number " + std::to_string(v) + " overflows " + want);
    out = static_cast<I>(v);
  } else if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      at.fail("number " + std::to_string(v) + " is negative, expected " + want);
    } else {
      if (v < static_cast<int64_t>(Limits::min()) || v > static_cast<int64_t>(Limits::max()))
        at.fail("number " + std::to_string(v) + " overflows " + want);
      out = static_cast<I>(v);
    }
  } else if (j.is_number_float()) {
    at.fail("number " + j.dump() + " is not a whole number within " + want);
  } else {
    at.wrongType(j, want);
  }
}

inline void read(const Json& j, const At& at, double& out) {
  if (j.is_null()) out = 0;
  else if (j.is_number()) out = j.get<double>();
  else at.wrongType(j, "float64");
}

// Calls set(key, value) for every member of an object, with the key as written.
template <class Set>
void members(const Json& j, const At& at, Set set) {
  if (!j.is_object()) at.wrongType(j, "object");
  for (const auto& [key, value] : j.items()) set(key, value);
}

// A record with a field table: each member is read from the key that matches its field's name
// without regard to letter case.
template <class R>
concept FieldRecord = requires {
  R::fields();
};

template <FieldRecord R>
void read(const Json& j, const At& at, R& out) {
  out = R{};
  if (j.is_null()) return;
  members(j, at, [&](const std::string& key, const Json& value) {
    for (const auto& f : R::fields()) {
      if (!equalFold(f.name, key)) continue;
      std::visit([&](auto member) { read(value, at / jsonKeyOf(f.name), out.*member); }, f.member);
      return;
    }
  });
}

template <class T>
void read(const Json& j, const At& at, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return;
  if (!j.is_array()) at.wrongType(j, "list");
  for (size_t i = 0; i < j.size(); ++i) read(j[i], at[i], out.emplace_back());
}

template <class T>
void read(const Json& j, const At& at, std::optional<T>& out) {
  if (j.is_null()) out.reset();
  else read(j, at, out.emplace());
}

// Parses a whole document that must be an object; the message of a failure names the document.
inline Result<Json> parseObject(std::string_view type, std::string_view text) {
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
  if (!doc.is_object()) return Error::msg(std::string(type) + ": cannot read " + kindOf(doc) + " as object");
  return doc;
}

}  // namespace common::jsonread
