#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <iostream>

#include "velkorctl/terminal.h"

namespace velkorctl {
namespace {

HANDLE handleOf(Stream s) {
  switch (s) {
    case Stream::In: return ::GetStdHandle(STD_INPUT_HANDLE);
    case Stream::Out: return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case Stream::Err: return ::GetStdHandle(STD_ERROR_HANDLE);
  }
  return INVALID_HANDLE_VALUE;
}

std::atomic<int> interrupts{0};
std::function<void()> onFirst;
std::string farewell;

// Runs on a thread the system starts for the event.
BOOL WINAPI handle(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (interrupts.fetch_add(1) == 0) {
    onFirst();
    return TRUE;
  }
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), farewell.data(), static_cast<DWORD>(farewell.size()), &written,
              nullptr);
  ::ExitProcess(130);
}

}  // namespace

bool isTerminal(Stream s) {
  DWORD mode = 0;
  return ::GetConsoleMode(handleOf(s), &mode) != 0;
}

void prepareProcess() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (std::getenv("GRPC_DNS_RESOLVER") == nullptr) _putenv_s("GRPC_DNS_RESOLVER", "native");
}

bool enableEscapes() {
  HANDLE h = handleOf(Stream::Err);
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) return false;
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::optional<std::string> readHidden(std::string_view prompt) {
  HANDLE in = handleOf(Stream::In);
  DWORD mode = 0;
  if (!::GetConsoleMode(in, &mode)) return std::nullopt;
  std::cerr << prompt << std::flush;
  ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  ::SetConsoleMode(in, mode);
  std::cerr << "\n";
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void onInterrupt(std::function<void()> first, std::string lastWords) {
  onFirst = std::move(first);
  farewell = std::move(lastWords);
  ::SetConsoleCtrlHandler(handle, TRUE);
}

}  // namespace velkorctl
