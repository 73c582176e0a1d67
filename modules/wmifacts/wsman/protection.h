#pragma once
// The seam between a run's authentication and the message encryption of HTTP: whatever
// authenticated the connection seals the requests and unseals the replies.

#include <span>

#include "common/error.h"
#include "wmifacts/wsman/crypto.h"

namespace wsman {

class Protection {
 public:
  virtual ~Protection() = default;
  // Seals data in place; returns the signature that travels before it.
  virtual common::Result<Bytes> seal(std::span<uint8_t> data) = 0;
  // Unseals data in place and checks its signature.
  virtual common::Status unseal(std::span<uint8_t> data, ByteView signature) = 0;
};

}  // namespace wsman
