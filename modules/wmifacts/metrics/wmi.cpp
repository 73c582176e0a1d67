#include "wmifacts/metrics/wmi.h"

#include "common/numbers.h"

namespace wmifacts {

using common::Error;
using common::Result;

Result<std::vector<std::string>> Connect::WinArgs() const {
  // No copy of the password but the one returned, which the caller wipes.
  auto given = [](const std::string* s) { return s && !s->empty(); };
  if (!given(Addr) && !given(User) && !given(Pass)) return std::vector<std::string>{};
  if (given(Addr) && given(User) && given(Pass)) return std::vector<std::string>{*Addr, "", *User, *Pass};
  return Error::msg("invalid connection arguments");
}

Error fieldMismatch(std::string_view field, std::string_view type, std::string_view reason) {
  return Error::msg("wmi: cannot load field \"" + std::string(field) + "\" into a \"" + std::string(type) +
                    "\": " + std::string(reason));
}

namespace {

std::string kindName(const WmiValue& v) {
  switch (v.index()) {
    case 1: return "text";
    case 2: return "integer";
    case 3: return "boolean";
    case 4: return "array of texts";
    case 5: return std::get<WmiOther>(v).kind;
    default: return "null";
  }
}

std::string unsupported(const WmiValue& v, std::string_view field) {
  return "unsupported type (" + kindName(v) + " into " + std::string(field) + ")";
}

uint64_t bitPattern(const WmiInt& i) {
  auto u = static_cast<uint64_t>(i.value);
  return i.bits >= 64 ? u : u & ((uint64_t{1} << i.bits) - 1);
}

template <class U>
MapOutcome mapUnsigned(const WmiValue& v, U& out) {
  if (std::holds_alternative<std::monostate>(v)) return {};
  if (auto* i = std::get_if<WmiInt>(&v)) {
    out = static_cast<U>(bitPattern(*i));
    return {};
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    // Windows writes its 64-bit figures as bare decimal digits.
    auto n = common::parseUint(*s);
    if (!n) return {n.error(), {}};
    out = static_cast<U>(*n);
    return {};
  }
  return {std::nullopt, unsupported(v, "uint" + std::to_string(sizeof(U) * 8))};
}

}  // namespace

MapOutcome mapValue(const WmiValue& v, std::string& out) {
  if (std::holds_alternative<std::monostate>(v)) return {};
  if (auto* s = std::get_if<std::string>(&v)) {
    out = *s;
    return {};
  }
  if (auto* i = std::get_if<WmiInt>(&v)) {
    // Windows sends 64-bit properties as decimal text; a client that sends the number itself
    // gets the same text.
    out = i->isUnsigned ? std::to_string(static_cast<uint64_t>(i->value)) : std::to_string(i->value);
    return {};
  }
  return {std::nullopt, unsupported(v, "text")};
}

MapOutcome mapValue(const WmiValue& v, uint16_t& out) { return mapUnsigned(v, out); }
MapOutcome mapValue(const WmiValue& v, uint32_t& out) { return mapUnsigned(v, out); }
MapOutcome mapValue(const WmiValue& v, uint64_t& out) { return mapUnsigned(v, out); }

MapOutcome mapValue(const WmiValue& v, common::DateTime& out) {
  if (std::holds_alternative<std::monostate>(v)) return {};
  if (auto* s = std::get_if<std::string>(&v)) {
    auto t = common::parseWmiTime(*s);
    if (!t) return {t.error(), {}};
    out = *t;
    return {};
  }
  return {std::nullopt, unsupported(v, "time")};
}

MapOutcome mapValue(const WmiValue& v, common::TextList& out) {
  if (std::holds_alternative<std::monostate>(v)) return {};
  if (auto* l = std::get_if<std::vector<std::string>>(&v)) {
    out = *l;
    return {};
  }
  // WS-Management writes an array as repeated elements, so one of one element reads as a text.
  if (auto* s = std::get_if<std::string>(&v)) {
    out = std::vector<std::string>{*s};
    return {};
  }
  return {std::nullopt, unsupported(v, "list of texts")};
}

}  // namespace wmifacts
