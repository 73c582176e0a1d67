#pragma once
// A run's WS-Management session with one host: one connection, one authentication, every query
// of the run over it; and the WQL query as one WS-Enumeration exchange.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "wmifacts/metrics/wmi.h"
#include "wmifacts/wsman/http.h"
#include "wmifacts/wsman/protection.h"

namespace wsman {

// The seam for the ways of authenticating: NTLM today, Kerberos to come. One object per
// authentication of a connection.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The first token, sent with an empty request.
  virtual common::Result<Bytes> start() = 0;
  // The answer to the host's challenge; channelBinding is the TLS binding hash when over HTTPS.
  virtual common::Result<Bytes> answer(ByteView challenge, const std::optional<Bytes>& channelBinding) = 0;
  // The message protection the authentication established.
  virtual common::Result<std::unique_ptr<Protection>> protection() = 0;
};

struct SessionOptions {
  std::string url;
  std::string display;  // host:port, for messages
  bool https = false;
  std::string user;  // as given, for messages
  std::string caFile;
  std::chrono::steady_clock::time_point deadline;
  // Makes one authenticator per (re)authentication.
  std::function<std::unique_ptr<Authenticator>()> authenticator;
};

class Session {
 public:
  explicit Session(SessionOptions opts);

  // Sends one envelope and returns the reply's envelope; maxReply caps the reply. After a failed
  // connect or authentication every later call fails at once with the same error.
  common::Result<std::string> exchange(const std::string& xml, size_t maxReply);

  // An error about this host: "WS-Management HOST:PORT: cause".
  common::Error fail(std::string_view cause) const;
  long connections() const { return http_.connections(); }
  int authentications() const { return authentications_; }

 private:
  common::Result<std::string> authenticate(const std::string& xml, size_t maxReply);
  common::Result<std::string> plaintext(const HttpReply& r);
  common::Error error(std::string_view cause) const;

  SessionOptions opts_;
  HttpConnection http_;
  std::unique_ptr<Protection> protection_;
  std::optional<common::Error> sticky_;
  int authentications_ = 0;
};

// The NTLM authenticator for an account (DOMAIN\user, user@domain, user) and its password; the
// password is turned into its key at once and not kept.
common::Result<std::function<std::unique_ptr<Authenticator>()>> ntlmAuthenticators(std::string_view user,
                                                                                   std::string_view password);

// One WQL query: Enumerate, Pull until the end, Release when the sink stops early; the rows go
// to sink. At most 16 MiB of replies.
common::Status runQuery(Session& s, std::string_view to, std::string_view wql, wmifacts::RowSink& sink);

}  // namespace wsman
