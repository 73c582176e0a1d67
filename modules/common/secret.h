#pragma once
// Secrets (a password, a key derived from one) overwritten before their memory is freed.

#include <cstddef>

namespace common {

// Overwrites n bytes at data with zeros, in a way the compiler cannot drop as a dead store.
void wipeMemory(void* data, size_t n);

// Overwrites a string's or a byte vector's contents and empties it.
template <class Buffer>
void wipe(Buffer& b) {
  if (!b.empty()) wipeMemory(b.data(), b.size() * sizeof(*b.data()));
  b.clear();
}

}  // namespace common
