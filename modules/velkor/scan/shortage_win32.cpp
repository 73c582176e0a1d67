#include <winsock2.h>

#include "velkor/scan/shortage.h"

namespace velkor::scan {

// Winsock's own numbers; WSAENOBUFS is also what a connect meets when the local ports run out.
bool isLocalShortage(int e) {
  return e == WSAEMFILE || e == WSAENOBUFS || e == WSAEADDRNOTAVAIL || e == ERROR_NOT_ENOUGH_MEMORY ||
         e == ERROR_OUTOFMEMORY || e == ERROR_TOO_MANY_OPEN_FILES;
}

}  // namespace velkor::scan
