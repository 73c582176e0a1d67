#pragma once
// An in-memory WMI client: each WQL text has its fixture rows or its error; queries it was not
// given fail, so a test also pins the exact query texts.

#include <map>
#include <string>
#include <vector>

#include "wmifacts/metrics/wmi.h"

namespace wmitest {

using Row = std::map<std::string, wmifacts::WmiValue>;

inline wmifacts::WmiValue null() { return std::monostate{}; }
inline wmifacts::WmiValue text(std::string s) { return s; }
inline wmifacts::WmiValue i32(int32_t v) { return wmifacts::WmiInt{v, 32}; }
inline wmifacts::WmiValue u16(uint16_t v) { return wmifacts::WmiInt{v, 16}; }
inline wmifacts::WmiValue texts(std::vector<std::string> v) { return v; }

class FakeWmi : public wmifacts::WmiClient {
 public:
  struct Answer {
    std::vector<Row> rows;
    std::string error;  // non-empty: the query fails with it
  };

  void rows(std::string_view wql, std::vector<Row> r) { answers_[std::string(wql)] = {std::move(r), ""}; }
  void fail(std::string_view wql, std::string error) { answers_[std::string(wql)] = {{}, std::move(error)}; }

  common::Status query(const std::vector<std::string>& args, std::string_view wql,
                       wmifacts::RowSink& sink) override {
    lastArgs = args;
    queries.emplace_back(wql);
    auto it = answers_.find(std::string(wql));
    if (it == answers_.end()) return common::Error::msg("unexpected query: " + std::string(wql));
    if (!it->second.error.empty()) return common::Error::msg(it->second.error);
    sink.reserve(it->second.rows.size());
    for (const auto& r : it->second.rows) {
      MapRow row(r);
      auto st = sink.add(row);
      if (!st) return st;
    }
    return common::okStatus();
  }

  std::vector<std::string> queries;  // every query run, in order
  std::vector<std::string> lastArgs;

  int count(std::string_view wql) const {
    int n = 0;
    for (const auto& q : queries) n += q == wql;
    return n;
  }

 private:
  struct MapRow : wmifacts::WmiRow {
    const Row& r;
    explicit MapRow(const Row& row) : r(row) {}
    common::Result<std::optional<wmifacts::WmiValue>> property(std::string_view name) override {
      auto it = r.find(std::string(name));
      if (it == r.end()) return std::optional<wmifacts::WmiValue>{};
      return std::optional<wmifacts::WmiValue>(it->second);
    }
  };
  std::map<std::string, Answer> answers_;
};

// The local machine (absent texts count as empty), answered by the fake.
inline wmifacts::Connect local(FakeWmi& w) { return wmifacts::Connect{nullptr, nullptr, nullptr, &w}; }

}  // namespace wmitest
