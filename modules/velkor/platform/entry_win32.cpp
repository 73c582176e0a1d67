#include "velkor/platform/entry.h"

#include <windows.h>
#include <tlhelp32.h>

#include <mutex>
#include <string>

#include "common/wintext.h"
#include "velkor/platform/interrupt.h"
#include "velkor/platform/service.h"
#include "velkor/utils/exit.h"
#include "velkor/utils/logger.h"

namespace velkor::platform {
namespace {

struct Agent {
  int (*main)(int, char**) = nullptr;
  int argc = 0;
  char** argv = nullptr;
  int exitCode = 0;
};
Agent agent;

// Set once the service manager runs the agent; read by the other threads of the process.
SERVICE_STATUS_HANDLE statusHandle = nullptr;
std::mutex statusLock;
SERVICE_STATUS status{};

void report(DWORD state, int exitCode = 0) {
  std::lock_guard l(statusLock);
  if (!statusHandle) return;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  status.dwCheckPoint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? status.dwCheckPoint + 1
                                                                                        : 0;
  status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 5000 : 0;
  SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI onControl(DWORD request, DWORD, void*, void*) { return service::control(request); }

void eventSink(std::string_view prefix, std::string_view message) { service::writeEvent(prefix, message); }

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  // The options come from the command line the service was created with, not from the start
  // request's arguments; those begin with the name the service was created under.
  statusHandle = RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"velkor", onControl, nullptr);
  if (!statusHandle) return;
  report(SERVICE_START_PENDING);
  setLineSink(eventSink);
  agent.exitCode = agent.main(agent.argc, agent.argv);
  report(SERVICE_STOPPED, agent.exitCode);
}

// Whether the service manager started this process: its parent is services.exe. The dispatcher
// finds its manager through the control pipe the manager opened last, whichever service that was
// for; a console run that asked for it would wait for that pipe's timeout, or become a service
// being started at that moment and send its output to the event log.
bool startedByServiceManager() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return true;  // unknown: let the dispatcher decide
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parentName;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (bool more = Process32FirstW(snap, &e); more && parent == 0; more = Process32NextW(snap, &e))
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  e.dwSize = sizeof e;
  for (bool more = parent != 0 && Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) {
      parentName = e.szExeFile;
      break;
    }
  }
  CloseHandle(snap);
  return _wcsicmp(parentName.c_str(), L"services.exe") == 0;
}

}  // namespace

int runAgent(int argc, char** argv, int (*agentMain)(int, char**)) {
  agent = Agent{agentMain, argc, argv, 0};
  wchar_t name[] = L"velkor";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  // Returns once the service has stopped.
  if (startedByServiceManager() && StartServiceCtrlDispatcherW(table)) return agent.exitCode;
  return agentMain(argc, argv);
}

// Windows has no SIGPIPE (a write to a pipe whose reader has gone fails), and its sockets are not
// counted against a per-process descriptor limit.
void prepareProcess() {}

void reportListening() { report(SERVICE_RUNNING); }

void endAgent(int code) {
  report(SERVICE_STOPPED, code);
  exitNow(code);
}

namespace service {

unsigned long control(unsigned long request) {
  switch (request) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING);
      deliverInterrupt();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

bool writeEvent(std::string_view prefix, std::string_view message) {
  static HANDLE source = RegisterEventSourceW(nullptr, L"velkor");
  if (!source) return false;
  WORD type = prefix.starts_with("ERROR")  ? EVENTLOG_ERROR_TYPE
              : prefix.starts_with("WARN") ? EVENTLOG_WARNING_TYPE
                                           : EVENTLOG_INFORMATION_TYPE;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  std::wstring text = common::widen(message);
  const wchar_t* strings[] = {text.c_str()};
  return ReportEventW(source, type, 0, 0, nullptr, 1, 0, strings, nullptr) != FALSE;
}

}  // namespace service

}  // namespace velkor::platform
