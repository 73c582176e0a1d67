#pragma once
// One HTTP(S) connection to a WS-Management host over libcurl: POSTs with the client's own
// Authorization header, no redirects, no proxies, the host's certificate verified.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "wmifacts/wsman/crypto.h"

namespace wsman {

struct HttpOptions {
  std::string url;
  std::string display;  // host:port, for messages
  std::string caFile;   // empty: the system's store
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds requestTimeout{30000};
  std::chrono::steady_clock::time_point deadline;  // the whole run's
  size_t maxReply = 16u << 20;
};

struct HttpReply {
  long status = 0;
  std::string contentType;
  std::string authenticate;  // the token of a "WWW-Authenticate: Negotiate ..." header, if any
  std::string location;      // where a redirect points
  std::string body;
  bool newConnection = false;  // this request opened a connection
};

class HttpConnection {
 public:
  explicit HttpConnection(HttpOptions opts);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // One POST; authorization is the whole header value ("Negotiate ..."), empty for none. maxReply
  // caps this reply's body.
  common::Result<HttpReply> post(std::string_view authorization, std::string_view contentType,
                                 std::string_view body, size_t maxReply);
  // The hash of the server's certificate for tls-server-end-point bindings, after a request over
  // HTTPS.
  std::optional<Bytes> certificateHash() const { return certHash_; }
  // Connections opened so far.
  long connections() const { return connections_; }
  // Whether the last failed request died on a kept connection the host had closed, before any
  // reply: the request can go again on a new one.
  bool lastFailedOnKeptConnection() const { return deadKept_; }
  // Whether the last failed request's reply was larger than its cap.
  bool lastReplyTooLarge() const { return tooLarge_; }
  const HttpOptions& options() const { return opts_; }

 private:
  HttpOptions opts_;
  void* curl_ = nullptr;
  std::optional<Bytes> certHash_;
  long connections_ = 0;
  bool deadKept_ = false;
  bool tooLarge_ = false;
};

// The tls-server-end-point hash of a PEM certificate: its signature's digest, SHA-256 for MD5 and
// SHA-1.
common::Result<Bytes> endPointHash(std::string_view pem);

}  // namespace wsman
