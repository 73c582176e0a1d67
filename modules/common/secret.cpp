#include "common/secret.h"

namespace common {

void wipeMemory(void* data, size_t n) {
  // Stores through a volatile pointer are kept even when the memory is freed right after.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) p[i] = 0;
}

}  // namespace common
