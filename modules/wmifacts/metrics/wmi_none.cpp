// Systems without WMI: every query fails the same way, so the probe still answers in its contract.
#include "wmifacts/metrics/wmi.h"

namespace wmifacts {
namespace {

class NoWmiClient : public WmiClient {
 public:
  common::Status query(const std::vector<std::string>&, std::string_view, RowSink&) override {
    return common::Error::msg("WMI is not available on this system");
  }
};

}  // namespace

WmiClient& platformWmiClient() {
  static NoWmiClient client;
  return client;
}

}  // namespace wmifacts
