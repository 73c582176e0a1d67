#include "wmifacts/wsman/framing.h"

#include <cctype>
#include <optional>

#include "common/numbers.h"
#include "common/text.h"

namespace wsman {

using common::Error;
using common::Result;

namespace {

constexpr std::string_view kBoundary = "--Encrypted Boundary\r\n";
constexpr std::string_view kEnd = "--Encrypted Boundary--\r\n";
constexpr std::string_view kProtocol = "application/HTTP-SPNEGO-session-encrypted";
constexpr size_t kMaxSignature = 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error bad(std::string_view why) { return Error::msg("malformed encrypted reply: " + std::string(why)); }

}  // namespace

bool isEncryptedContentType(std::string_view contentType) {
  std::string t = lower(contentType);
  return common::startsWith(common::trimSpace(t), "multipart/encrypted") &&
         t.find(lower(kProtocol)) != std::string::npos;
}

Result<Frame> parseFrame(std::string_view body) {
  if (!common::startsWith(body, kBoundary)) return bad("no leading boundary");
  std::string_view rest = body.substr(kBoundary.size());
  // The first part's header lines, up to the second boundary.
  size_t second = rest.find(kBoundary);
  if (second == std::string_view::npos) return bad("no second part");
  std::string_view headers = rest.substr(0, second);
  rest = rest.substr(second + kBoundary.size());
  bool protocol = false;
  std::optional<size_t> length;
  for (const std::string& rawLine : common::split(headers, "\r\n")) {
    std::string_view line = common::trimSpace(rawLine);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad("header line without a colon");
    std::string name = lower(common::trimSpace(line.substr(0, colon)));
    std::string_view value = common::trimSpace(line.substr(colon + 1));
    if (name == "content-type") {
      protocol = lower(value) == lower(kProtocol);
    } else if (name == "originalcontent") {
      for (const std::string& param : common::split(value, ";")) {
        std::string_view p = common::trimSpace(param);
        if (lower(p.substr(0, 7)) != "length=") continue;
        auto n = common::parseUint(p.substr(7));
        if (!n || *n > (size_t{1} << 32)) return bad("unreadable original length");
        length = static_cast<size_t>(*n);
      }
    }
  }
  if (!protocol) return bad("first part is not session-encrypted");
  if (!length) return bad("no original length");
  // The second part: one header line, then the binary data up to the closing boundary.
  size_t eol = rest.find("\r\n");
  if (eol == std::string_view::npos) return bad("second part has no header");
  if (lower(common::trimSpace(rest.substr(0, eol))) != "content-type: application/octet-stream")
    return bad("second part is not application/octet-stream");
  rest = rest.substr(eol + 2);
  if (!common::endsWith(rest, kEnd)) return bad("no closing boundary");
  rest.remove_suffix(kEnd.size());
  if (rest.size() < 4) return bad("no signature length");
  auto b = reinterpret_cast<const uint8_t*>(rest.data());
  size_t sigLen = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<size_t>(b[3]) << 24);
  rest.remove_prefix(4);
  if (sigLen == 0 || sigLen > kMaxSignature || sigLen > rest.size()) return bad("signature length out of range");
  Frame f;
  f.signature = rest.substr(0, sigLen);
  f.sealed = rest.substr(sigLen);
  f.originalLength = *length;
  // RC4 keeps the length: the sealed bytes are exactly the original's.
  if (f.sealed.size() != f.originalLength) return bad("original length does not match the sealed data");
  return f;
}

Result<std::string> encryptBody(Protection& p, std::string_view plaintext) {
  Bytes data(plaintext.begin(), plaintext.end());
  auto sig = p.seal(data);
  if (!sig) return sig.error();
  std::string out;
  out.reserve(plaintext.size() + 256);
  out += kBoundary;
  out += "\tContent-Type: ";
  out += kProtocol;
  out += "\r\n\tOriginalContent: type=";
  out += kSoapContentType;
  out += ";Length=" + std::to_string(plaintext.size()) + "\r\n";
  out += kBoundary;
  out += "\tContent-Type: application/octet-stream\r\n";
  uint32_t n = static_cast<uint32_t>(sig->size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(reinterpret_cast<const char*>(sig->data()), sig->size());
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  out += kEnd;
  return out;
}

Result<std::string> decryptBody(Protection& p, std::string_view body) {
  auto f = parseFrame(body);
  if (!f) return f.error();
  Bytes data(f->sealed.begin(), f->sealed.end());
  if (auto st = p.unseal(data, view(f->signature)); !st) return st.error();
  return std::string(data.begin(), data.end());
}

}  // namespace wsman
