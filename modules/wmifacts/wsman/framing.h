#pragma once
// WS-Management's message encryption over HTTP: a two-part multipart/encrypted body whose first
// part names the original content and its length, and whose second holds the signature's length
// (32 bits, little-endian), the signature and the sealed bytes.

#include <string>
#include <string_view>

#include "common/error.h"
#include "wmifacts/wsman/protection.h"

namespace wsman {

inline constexpr std::string_view kEncryptedContentType =
    "multipart/encrypted;protocol=\"application/HTTP-SPNEGO-session-encrypted\";boundary=\"Encrypted Boundary\"";
inline constexpr std::string_view kSoapContentType = "application/soap+xml;charset=UTF-8";

// Whether a Content-Type header value announces the encrypted form.
bool isEncryptedContentType(std::string_view contentType);

// The parts of an encrypted body, pointing into it.
struct Frame {
  size_t originalLength = 0;
  std::string_view signature;
  std::string_view sealed;
};
// Reads the framing alone; every length is checked against the body.
common::Result<Frame> parseFrame(std::string_view body);

common::Result<std::string> encryptBody(Protection& p, std::string_view plaintext);
// The plaintext of an encrypted reply; a failed signature is an error, never data.
common::Result<std::string> decryptBody(Protection& p, std::string_view body);

}  // namespace wsman
