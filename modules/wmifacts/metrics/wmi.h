#pragma once
// WMI access: the connection arguments of one run, the client that runs one WQL query per
// connection, and the mapping of result rows into records by property name.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/hostinfo.h"
#include "common/secret.h"

namespace wmifacts {

// Host, user and password of one run; an absent text counts as empty.
class WmiClient;
struct Connect {
  const std::string* Addr = nullptr;
  const std::string* User = nullptr;
  const std::string* Pass = nullptr;
  // Who answers the queries; null means the platform's client.
  WmiClient* client = nullptr;

  // No arguments for the local machine, or server, namespace (empty: the scripting default),
  // user and password; "invalid connection arguments" for anything in between.
  common::Result<std::vector<std::string>> WinArgs() const;
};

// A property value as WMI's scripting interface delivers it.
struct WmiInt {
  int64_t value = 0;
  int bits = 32;            // width of the WMI type: a negative 32-bit value keeps its 32-bit pattern
  bool isUnsigned = false;  // an unsigned 64-bit value is stored in `value` with its bit pattern
  friend bool operator==(const WmiInt&, const WmiInt&) = default;
};
struct WmiOther {  // anything no record field can hold (floats, objects, mixed arrays)
  std::string kind;
  friend bool operator==(const WmiOther&, const WmiOther&) = default;
};
using WmiValue = std::variant<std::monostate, std::string, WmiInt, bool, std::vector<std::string>, WmiOther>;

class WmiRow {
 public:
  virtual ~WmiRow() = default;
  // nullopt when the row has no property of that name; an error when reading it failed.
  virtual common::Result<std::optional<WmiValue>> property(std::string_view name) = 0;
  // Whether a property missing from the row may be an empty array the transport writes as nothing.
  virtual bool dropsEmptyArrays() const { return false; }
};

// Receives the rows of one query while the client holds them.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void reserve(size_t rows) = 0;
  // An error ends the query.
  virtual common::Status add(WmiRow& row) = 0;
};

class WmiClient {
 public:
  virtual ~WmiClient() = default;
  // One complete connection: connect with args, run wql, hand every row to sink, release all.
  virtual common::Status query(const std::vector<std::string>& args, std::string_view wql, RowSink& sink) = 0;
};

// The platform's client: COM automation on Windows, WS-Management elsewhere (where the local
// machine answers "WMI is not available on this system").
WmiClient& platformWmiClient();
// The CA certificates an HTTPS host's certificate must chain to; empty: the system's store.
void setWinrmCa(std::string file);
// How long Kerberos waits for a realm's KDCs before it is given up (30 s; tests shorten it).
void setKdcBound(std::chrono::milliseconds bound);

// The error noted when a row lacks the property of a field.
common::Error fieldMismatch(std::string_view field, std::string_view type, std::string_view reason);

// Row mapping of one field kind. A missing or unusable value leaves the field unchanged and
// returns the mismatch reason; a text that does not parse is an error.
struct MapOutcome {
  std::optional<common::Error> fatal;
  std::string mismatch;  // empty when the value was taken
};
MapOutcome mapValue(const WmiValue& v, std::string& out);
MapOutcome mapValue(const WmiValue& v, uint16_t& out);
MapOutcome mapValue(const WmiValue& v, uint32_t& out);
MapOutcome mapValue(const WmiValue& v, uint64_t& out);
MapOutcome mapValue(const WmiValue& v, common::DateTime& out);
MapOutcome mapValue(const WmiValue& v, common::TextList& out);

// Fills one record from a row by its field table. Fields whose name does not begin with A-Z are
// skipped. Returns a fatal error, or records the last field mismatch in `mismatch`.
template <class R>
common::Status mapRow(WmiRow& row, R& rec, std::optional<common::Error>& mismatch) {
  for (const auto& f : R::fields()) {
    if (f.name.empty() || f.name[0] < 'A' || f.name[0] > 'Z') continue;
    auto prop = row.property(f.name);
    if (!prop) return prop.error();
    if (!*prop) {
      if (auto* list = std::get_if<common::TextList R::*>(&f.member); list && row.dropsEmptyArrays()) {
        rec.** list = std::vector<std::string>{};
        continue;
      }
      mismatch = fieldMismatch(f.name, R::kType, "no such struct field");
      continue;
    }
    MapOutcome m = std::visit([&](auto member) { return mapValue(**prop, rec.*member); }, f.member);
    if (m.fatal) return *m.fatal;
    if (!m.mismatch.empty()) mismatch = fieldMismatch(f.name, R::kType, m.mismatch);
  }
  return common::okStatus();
}

// Runs query and replaces res with one new record per row, in WMI's order. On error res is left
// empty. A field without a property in some row gives the mismatch error after all rows are read.
template <class R>
common::Status retrieveResult(const Connect* c, std::string_view query, std::vector<std::unique_ptr<R>>& res) {
  res.clear();
  static const Connect local;
  if (!c) c = &local;
  auto args = c->WinArgs();
  if (!args) return args.error();
  struct Wipe {
    std::vector<std::string>& args;
    ~Wipe() {
      for (std::string& a : args) common::wipe(a);
    }
  } wipeArgs{*args};

  struct Sink : RowSink {
    std::vector<std::unique_ptr<R>>& out;
    std::optional<common::Error> mismatch;
    explicit Sink(std::vector<std::unique_ptr<R>>& o) : out(o) {}
    void reserve(size_t n) override { out.reserve(n); }
    common::Status add(WmiRow& row) override {
      auto rec = std::make_unique<R>();
      auto st = mapRow(row, *rec, mismatch);
      if (!st) return st;
      out.push_back(std::move(rec));
      return common::okStatus();
    }
  } sink(res);

  WmiClient& client = c->client ? *c->client : platformWmiClient();
  auto st = client.query(*args, query, sink);
  if (!st) {
    res.clear();
    return st;
  }
  if (sink.mismatch) return *sink.mismatch;
  return common::okStatus();
}

}  // namespace wmifacts
