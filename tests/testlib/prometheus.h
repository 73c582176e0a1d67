#pragma once
// A real Prometheus server on loopback (the one `make test-tools` unpacks), read back through its
// HTTP API as a user's query page would.

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http.h"
#include "process.h"
#include "timing.h"

namespace testlib {

class PrometheusServer {
 public:
  // The server `bin` started with the configuration `yml`, written into dir with its storage.
  PrometheusServer(const std::string& bin, const std::string& dir, const std::string& yml) : port_(freePort()) {
    std::ofstream(dir + "/prometheus.yml") << yml;
    child_ = std::make_unique<Child>(std::vector<std::string>{
        bin, "--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
        "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
  }
  ~PrometheusServer() {
    child_->signal(SIGTERM);
    child_->wait(std::chrono::seconds(10));
  }
  std::string log() const { return child_->err(); }

  // The value of an instant query, or nullopt when it has no sample (or the server does not answer).
  std::optional<double> query(const std::string& expr) const {
    auto r = httpGet(port_, "/api/v1/query?query=" + urlEncode(expr), {}, std::chrono::seconds(5));
    if (r.status != 200) return std::nullopt;
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
    const nlohmann::json& result = j["data"]["result"];
    if (!result.is_array() || result.empty()) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  // Polls the query until pred holds for its answer; the last answer.
  template <class Pred>
  std::optional<double> waitFor(const std::string& expr, Pred pred) const {
    const auto end = std::chrono::steady_clock::now() + bound(std::chrono::seconds(30));
    std::optional<double> v;
    while (std::chrono::steady_clock::now() < end) {
      v = query(expr);
      if (pred(v)) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return v;
  }

 private:
  int port_;
  std::unique_ptr<Child> child_;
};

}  // namespace testlib
