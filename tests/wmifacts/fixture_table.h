#pragma once
// The shared table of one Windows host's WMI data (fixtures/wmi_host.json), as rows of the fake COM
// client; the test WS-Management host serves the same file.

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "fake_wmi.h"

namespace wmitest {

inline wmifacts::WmiValue tableValue(const nlohmann::json& v) {
  if (v.is_null()) return null();
  if (v.is_string()) return text(v.get<std::string>());
  if (v.is_array()) return texts(v.get<std::vector<std::string>>());
  if (v.contains("datetime")) return text(v["datetime"].get<std::string>());
  return wmifacts::WmiInt{v["int"].get<int64_t>(), v["bits"].get<int>()};
}

// Every query of the table with its rows or its fault's message (the named rows stand in for a
// query's rows only where a test puts them there).
inline void loadTable(FakeWmi& w, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  nlohmann::json doc = nlohmann::json::parse(in);
  for (const auto& [wql, q] : doc["queries"].items()) {
    if (q.contains("misbehave")) continue;
    if (q.contains("fault")) {
      w.fail(wql, q["message"].get<std::string>());
      continue;
    }
    std::vector<Row> rows;
    for (const auto& r : q["rows"]) {
      Row row;
      for (const auto& [name, v] : r.items()) row[name] = tableValue(v);
      rows.push_back(std::move(row));
    }
    w.rows(wql, std::move(rows));
  }
}

}  // namespace wmitest
