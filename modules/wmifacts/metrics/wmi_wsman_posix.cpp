// Builds without COM: WMI of a remote host over WS-Management, one session per host and account
// for the whole run.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "wmifacts/metrics/wmi.h"
#include "wmifacts/metrics/wmi_wsman.h"
#include "wmifacts/metrics/wsaddress.h"
#include "wmifacts/wsman/client.h"
#include "wmifacts/wsman/kerberos.h"

namespace wmifacts {
namespace {

// Negotiate: Kerberos first, NTLM when Kerberos could not be tried; a mechanism of the address's
// query alone.
common::Result<std::vector<wsman::AuthenticatorFactory>> authenticators(
    const WsEndpoint& ep, const std::string& user, const std::string& password,
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds kdcBound) {
  std::vector<wsman::AuthenticatorFactory> ways;
  if (ep.auth != "ntlm") {
    wsman::KerberosOptions k;
    k.host = ep.host;
    k.account = user;
    k.password = password;
    k.deadline = deadline;
    k.kdcBound = kdcBound;
    ways.push_back(wsman::kerberosAuthenticators(std::move(k)));
  }
  if (ep.auth != "kerberos") {
    auto ntlm = wsman::ntlmAuthenticators(user, password);
    if (!ntlm) return ntlm.error();
    ways.push_back(std::move(*ntlm));
  }
  return ways;
}

class WsmanWmiClient : public WmiClient {
 public:
  WsmanWmiClient(std::chrono::milliseconds runLimit, std::string caFile)
      : deadline_(std::chrono::steady_clock::now() + runLimit), ca_(std::move(caFile)) {}

  common::Status query(const std::vector<std::string>& args, std::string_view wql, RowSink& sink) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (args.size() != 4) return common::Error::msg("WMI is not available on this system");
    auto ep = parseWsAddress(args[0]);
    if (!ep) return ep.error();
    std::string key = ep->url() + "?" + ep->auth + "\n" + args[2];
    auto it = sessions_.find(key);
    if (it == sessions_.end()) {
      auto ways = authenticators(*ep, args[2], args[3], deadline_, kdcBound_);
      if (!ways) return ways.error();
      wsman::SessionOptions o;
      o.url = ep->url();
      o.display = ep->display();
      o.https = ep->https;
      o.user = args[2];
      o.caFile = ca_;
      o.deadline = deadline_;
      o.authenticators = std::move(*ways);
      it = sessions_.emplace(key, std::make_unique<wsman::Session>(std::move(o))).first;
    }
    return wsman::runQuery(*it->second, ep->url(), wql, sink);
  }

  void setCa(std::string file) { ca_ = std::move(file); }
  void setKdcBound(std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> lock(mu_);
    kdcBound_ = bound;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point deadline_;
  std::string ca_;
  std::chrono::milliseconds kdcBound_ = wsman::KerberosOptions{}.kdcBound;
  std::map<std::string, std::unique_ptr<wsman::Session>> sessions_;
};

WsmanWmiClient& client() {
  static WsmanWmiClient c(kWsmanRunLimit, "");
  return c;
}

}  // namespace

std::unique_ptr<WmiClient> makeWsmanClient(std::chrono::milliseconds runLimit, std::string caFile) {
  return std::make_unique<WsmanWmiClient>(runLimit, std::move(caFile));
}

void setWinrmCa(std::string file) { client().setCa(std::move(file)); }

void setKdcBound(std::chrono::milliseconds bound) { client().setKdcBound(bound); }

WmiClient& platformWmiClient() { return client(); }

}  // namespace wmifacts
