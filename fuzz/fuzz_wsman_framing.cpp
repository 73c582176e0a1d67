// The encrypted body of WS-Management over HTTP: any bytes are refused or unsealed, never read
// past; any plaintext sealed by one side unseals on the other.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "wmifacts/wsman/framing.h"
#include "wmifacts/wsman/ntlm.h"

namespace {

using wsman::ntlm::Session;

constexpr uint32_t kFlags = wsman::ntlm::kUnicode | wsman::ntlm::kNtlm | wsman::ntlm::kSign | wsman::ntlm::kSeal |
                            wsman::ntlm::kExtendedSessionSecurity | wsman::ntlm::k128 | wsman::ntlm::kKeyExchange;

Session side(Session::Side s) { return Session::make(wsman::Bytes(16, 0x42), kFlags, s).value(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto frame = wsman::parseFrame(body);
  if (frame) {
    fuzz::check(frame->sealed.size() == frame->originalLength, "the sealed part has the original length");
    fuzz::check(frame->signature.data() >= body.data() &&
                    frame->sealed.data() + frame->sealed.size() <= body.data() + body.size(),
                "the parts lie inside the body");
  }
  Session reader = side(Session::Side::Client);
  auto plain = wsman::decryptBody(reader, body);
  fuzz::check(!plain || frame, "only a well-framed body unseals");

  Session client = side(Session::Side::Client), server = side(Session::Side::Server);
  auto sealed = wsman::encryptBody(server, body);
  fuzz::check(sealed.ok(), "sealing succeeds");
  auto back = wsman::decryptBody(client, *sealed);
  fuzz::check(back && *back == body, "what one side seals the other unseals");
  return 0;
}
