#pragma once
// A plain HTTP/1.0 GET on 127.0.0.1, for the tests of the metrics endpoint and of the Prometheus
// server's API.

#include <chrono>
#include <string>
#include <vector>

namespace testlib {

struct HttpReply {
  int status = 0;       // 0: no answer (refused, cut, or the time-out)
  std::string headers;  // the status line and header lines as received
  std::string body;
};

// path includes the query; each header is "Name: value".
HttpReply httpGet(int port, const std::string& path, const std::vector<std::string>& headers = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

// %-encoding of a query parameter's value.
std::string urlEncode(const std::string& s);

}  // namespace testlib
