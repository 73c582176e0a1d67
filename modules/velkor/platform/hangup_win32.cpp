#include "velkor/platform/hangup.h"

namespace velkor::platform {

void captureHangup() {}
void watchHangup(std::function<void()>) {}

}  // namespace velkor::platform
