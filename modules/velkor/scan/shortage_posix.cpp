#include <cerrno>

#include "velkor/scan/shortage.h"

namespace velkor::scan {

bool isLocalShortage(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EADDRNOTAVAIL;
}

}  // namespace velkor::scan
