// The request decoding of the gRPC binding: arbitrary bytes parsed as every request message, the
// way the binding parses a raw call's payload. A decode gives a request whose text fields are
// valid UTF-8 and that encodes and decodes to itself, or a failure.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "check.h"
#include "common/text.h"
#include "velkor.pb.h"
#include "velkor/rpc/codec.h"

namespace {

using fuzz::check;

void texts(const server::ServerStatusArgs&) {}
void texts(const server::AgentHostInfoArgs&) {}
void texts(const server::AgentHostMetricsArgs&) {}
void texts(const server::WinHostInfoArgs& r) {
  check(common::validUtf8(r.address()) && common::validUtf8(r.user()) && common::validUtf8(r.password()),
        "decoded texts are UTF-8");
}
void texts(const server::WinHostMetricsArgs& r) {
  check(common::validUtf8(r.address()) && common::validUtf8(r.user()) && common::validUtf8(r.password()),
        "decoded texts are UTF-8");
}
void texts(const server::ScanNetworkArgs& r) {
  check(common::validUtf8(r.net_cidr()), "decoded texts are UTF-8");
  for (const auto& e : r.exclude()) check(common::validUtf8(e), "decoded texts are UTF-8");
}
void texts(const server::StreamScanReq& r) { texts(r.args()); }

template <class Req>
void one(const std::string& bytes) {
  Req req;
  // The binding's own decoding.
  if (!velkor::parseMessage(bytes, req)) return;
  texts(req);
  std::string again;
  check(velkor::serializeMessage(req, again).ok(), "a decoded request encodes");
  Req back;
  check(velkor::parseMessage(again, back).ok(), "an encoded request decodes");
  check(back.SerializeAsString() == again, "a request encodes the same after a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velkor::installProtobufLogHandler();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  one<server::ServerStatusArgs>(bytes);
  one<server::AgentHostInfoArgs>(bytes);
  one<server::AgentHostMetricsArgs>(bytes);
  one<server::WinHostInfoArgs>(bytes);
  one<server::WinHostMetricsArgs>(bytes);
  one<server::ScanNetworkArgs>(bytes);
  one<server::StreamScanReq>(bytes);
  return 0;
}
