// The agent's decoder of the probe's inventory document: arbitrary bytes give a HostInfo or one
// error; a HostInfo encodes to a document that decodes to the same text again.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/hostinfo.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = common::decodeHostInfo(text);
  if (!info) {
    const std::string& m = info.error().message();
    check(m.starts_with("invalid JSON: ") || m.starts_with("HostInfo: "), "a decode error says where");
    check(m.find('\n') == std::string::npos, "a decode error is one line");
    return 0;
  }
  const std::string first = common::encodeHostInfo(*info);
  auto back = common::decodeHostInfo(first);
  check(back.ok(), "an encoded inventory decodes");
  check(common::encodeHostInfo(*back) == first, "an inventory encodes the same after a round trip");
  return 0;
}
