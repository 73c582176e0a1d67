#pragma once
// Reading the agent's metrics endpoint in tests.

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "http.h"

namespace testlib {

inline std::vector<std::string> metricsArgs(int port) {
  return {"-metrics-listen", "127.0.0.1:" + std::to_string(port)};
}

// The value of one series, written exactly as the endpoint writes it ("name{labels}").
inline std::optional<double> sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

inline std::string scrape(int port) { return testlib::httpGet(port, "/metrics").body; }

}  // namespace testlib
