#include <windows.h>

#include "velkor/platform/interrupt.h"

namespace velkor::platform {
namespace {

// Manual reset: once interrupted, the agent stays interrupted. Made on first use, so that an
// interrupt delivered before the capture is kept.
HANDLE interrupted() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  // Closing the window, logging off and shutting down are left to the system's default, which
  // ends the process at once.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(interrupted());
  return TRUE;
}

}  // namespace

void captureInterrupt() {
  interrupted();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitForInterrupt(const std::function<void()>&) { WaitForSingleObject(interrupted(), INFINITE); }

void deliverInterrupt() { SetEvent(interrupted()); }

}  // namespace velkor::platform
