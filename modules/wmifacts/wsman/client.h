#pragma once
// A run's WS-Management session with one host: one connection, one authentication, every query
// of the run over it; and the WQL query as one WS-Enumeration exchange.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "wmifacts/metrics/wmi.h"
#include "wmifacts/wsman/http.h"
#include "wmifacts/wsman/protection.h"

namespace wsman {

// The seam for the ways of authenticating (NTLM, Kerberos). One object per authentication of a
// connection.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Whether the first token covers the TLS channel binding: it then waits for the connection,
  // which a request without authentication opens.
  virtual bool bindsFirstToken() const { return false; }
  // The first token, sent with an empty request. channelBinding, here and below, is the hash of
  // the server's certificate (tls-server-end-point) when over HTTPS, here only if bindsFirstToken().
  virtual common::Result<Bytes> start(const std::optional<Bytes>& channelBinding) = 0;
  // The answer to the host's challenge (HTTP 401 with a token).
  virtual common::Result<Bytes> answer(ByteView challenge, const std::optional<Bytes>& channelBinding) = 0;
  // The host accepted the last token (HTTP 200) and sent this one back: mutual authentication.
  virtual common::Status accepted(ByteView token);
  // The host answered the first token with HTTP 401 and no token: the error to report.
  virtual common::Error refused();
  // The message protection the authentication established.
  virtual common::Result<std::unique_ptr<Protection>> protection() = 0;
  // After a failure: whether it came before anyone judged the account (no KDC, no Kerberos at
  // the host), so that the next way may be tried without counting against the account.
  virtual bool mayFallBack() const { return false; }
};

using AuthenticatorFactory = std::function<std::unique_ptr<Authenticator>()>;

struct SessionOptions {
  std::string url;
  std::string display;  // host:port, for messages
  bool https = false;
  std::string user;  // as given, for messages
  std::string caFile;
  std::chrono::steady_clock::time_point deadline;
  // The ways to authenticate in order, each making one authenticator per (re)authentication: the
  // next is tried only when the one before may fall back; the first that succeeds is kept.
  std::vector<AuthenticatorFactory> authenticators;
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
  // Whether the last exchange failed on a reply larger than its cap.
  bool lastReplyTooLarge() const { return http_.lastReplyTooLarge(); }

 private:
  common::Result<std::string> authenticate(const std::string& xml, size_t maxReply);
  common::Result<std::string> authenticateWith(Authenticator& auth, const std::string& xml, size_t maxReply);
  common::Result<std::string> send(const std::string& xml, size_t maxReply, bool reauthenticate);
  common::Result<std::string> plaintext(const HttpReply& r);
  common::Error error(std::string_view cause) const;
  // The error of an HTTP status the exchange did not expect.
  common::Error statusError(const HttpReply& r) const;
  // A request's body and type as they go: sealed over HTTP.
  struct Outgoing {
    std::string body;
    std::string_view type;
  };
  common::Result<Outgoing> outgoing(const std::string& xml);

  SessionOptions opts_;
  HttpConnection http_;
  std::unique_ptr<Protection> protection_;
  std::optional<common::Error> sticky_;
  int authentications_ = 0;
  size_t way_ = 0;  // the authenticator in use
};

// The NTLM authenticator for an account (DOMAIN\user, user@domain, user) and its password; the
// password is turned into its key at once and not kept.
common::Result<AuthenticatorFactory> ntlmAuthenticators(std::string_view user, std::string_view password);

// One WQL query: Enumerate, Pull until the end, Release when the sink stops early; the rows go
// to sink. At most 16 MiB of replies.
common::Status runQuery(Session& s, std::string_view to, std::string_view wql, wmifacts::RowSink& sink);

}  // namespace wsman
