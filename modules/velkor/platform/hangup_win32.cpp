#include "velkor/platform/hangup.h"

namespace velkor::platform {

void captureHangup() {}

}  // namespace velkor::platform
