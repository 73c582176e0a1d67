#include "velkor/platform/process.h"

#include <windows.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/windows/object_handle.hpp>
#include <asio/windows/stream_handle.hpp>
#include <atomic>
#include <cctype>
#include <cwchar>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "common/wintext.h"
#include "velkor/platform/process_io.h"

namespace velkor::platform {
namespace {

// The children running, for the stop to end.
std::mutex runningM;
std::set<HANDLE> running;

// A child is ended at the stop for as long as this lives; declared after the handle's owner, so
// that it is forgotten before the handle is closed.
class Running {
 public:
  explicit Running(HANDLE child) : child_(child) {
    std::lock_guard l(runningM);
    running.insert(child_);
  }
  ~Running() {
    std::lock_guard l(runningM);
    running.erase(child_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  HANDLE child_;
};

using detail::noThrow;

std::string systemMessage(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0,
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = common::narrow(std::wstring_view(buf, n));
  }
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) {
    char code[32];
    std::snprintf(code, sizeof code, "Windows error %lu", static_cast<unsigned long>(err));
    text = code;
  }
  return text;
}

common::Error lastError(std::string_view op) {
  DWORD err = GetLastError();
  std::string message(op);
  message += ": ";
  message += systemMessage(err);
  return common::Error::withJson(std::move(message), std::to_string(err));
}

// One argument as CommandLineToArgvW (and the C runtime) reads it back: quoted when it is empty
// or holds a blank, a tab, a line break or a quote; inside quotes, backslashes are literal except
// before a quote or the closing quote, where each is doubled.
void appendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') line.append(slashes * 2 + 1, L'\\');
    else line.append(slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

// Argument 0 is read by other rules (up to the next quote, no escapes), so it is only quoted:
// a file name cannot hold a quote.
std::wstring commandLine(const std::vector<std::string>& args, std::string_view program) {
  std::wstring line = L"\"";
  line += common::widen(args.empty() ? program : std::string_view(args[0]));
  line += L'"';
  for (size_t i = 1; i < args.size(); ++i) {
    line += L' ';
    appendQuoted(line, common::widen(args[i]));
  }
  return line;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

struct Pipe {
  Handle ours;   // overlapped, for the loop
  Handle child;  // inheritable, plain
};

// Anonymous pipes cannot do overlapped I/O, so each stream is a named pipe of its own.
common::Result<Pipe> makePipe(bool childWrites) {
  static std::atomic<unsigned long> serial{0};
  wchar_t name[96];
  swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\pipe\\velkor-%lu-%lu",
           static_cast<unsigned long>(GetCurrentProcessId()), serial.fetch_add(1) + 1);
  DWORD access = (childWrites ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                 FILE_FLAG_FIRST_PIPE_INSTANCE;
  Pipe p;
  p.ours = Handle(CreateNamedPipeW(name, access, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
  if (!p.ours) return lastError("CreateNamedPipe");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  p.child = Handle(CreateFileW(name, childWrites ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.child) return lastError("CreateFile");
  return p;
}

common::Result<Handle> openNullDevice() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return lastError("open NUL");
  return h;
}

// Starts the child with exactly its three standard handles inherited: a pipe end that another
// child inherited by accident would hold that stream open past this child's end.
common::Result<PROCESS_INFORMATION> start(const ProcessSpec& spec, HANDLE in, HANDLE out, HANDLE err) {
  HANDLE inherit[3] = {in, out, err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> listBuf(size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return lastError("InitializeProcThreadAttributeList");
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~ListGuard() { DeleteProcThreadAttributeList(l); }
  } guard{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                 nullptr))
    return lastError("UpdateProcThreadAttribute");

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list;

  std::wstring app = common::widen(spec.program);
  std::wstring line = commandLine(spec.args, spec.program);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si.StartupInfo,
                      &pi))
    return lastError("CreateProcess " + spec.program);
  return pi;
}

using Stream = asio::windows::stream_handle;
using Waitable = asio::windows::object_handle;

asio::awaitable<void> waitEnd(Waitable& h) { co_await h.async_wait(noThrow); }

// Everything the child wrote before it ended is in the pipe by now: read what the pipe holds.
asio::awaitable<void> collectRest(Stream& out, std::string& sink) {
  char buf[16384];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(out.native_handle(), nullptr, 0, nullptr, &avail, nullptr) || avail == 0) co_return;
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), noThrow);
    sink.append(buf, n);
    if (ec) co_return;
  }
}

asio::awaitable<ProcessResult> run(ProcessSpec spec) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto ex = co_await asio::this_coro::executor;
  ProcessResult r;

  auto out = makePipe(true);
  if (!out) {
    r.startError = out.error();
    co_return r;
  }
  auto err = makePipe(true);
  if (!err) {
    r.startError = err.error();
    co_return r;
  }
  Handle inChild, inOurs;
  if (spec.input) {
    auto in = makePipe(false);
    if (!in) {
      r.startError = in.error();
      co_return r;
    }
    inChild = std::move(in->child);
    inOurs = std::move(in->ours);
  } else {
    auto nul = openNullDevice();
    if (!nul) {
      r.startError = nul.error();
      co_return r;
    }
    inChild = std::move(*nul);
  }

  auto pi = start(spec, inChild.get(), out->child.get(), err->child.get());
  if (!pi) {
    r.startError = pi.error();
    co_return r;
  }
  CloseHandle(pi->hThread);
  r.started = true;
  inChild = Handle();
  out->child = Handle();
  err->child = Handle();

  Waitable proc(ex, pi->hProcess);
  Running registered(pi->hProcess);
  Stream outS(ex, out->ours.release()), errS(ex, err->ours.release()), inS(ex);
  if (inOurs) inS.assign(inOurs.release());
  r.killed = co_await detail::serveChild(
      outS, errS, inS, spec.input, r.output, spec.deadline, [&] { return waitEnd(proc); },
      [&] { TerminateProcess(proc.native_handle(), 1); });
  co_await collectRest(outS, r.output);

  DWORD code = 0;
  GetExitCodeProcess(proc.native_handle(), &code);
  r.exitCode = r.killed ? -1 : static_cast<int>(code);
  co_return r;
}

}  // namespace

void endChildren() {
  std::lock_guard l(runningM);
  for (HANDLE child : running) TerminateProcess(child, 1);
}

asio::awaitable<ProcessResult> runProcess(ProcessSpec spec) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), run(std::move(spec)), asio::use_awaitable);
}

common::Result<std::string> ownExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError("GetModuleFileName");
    if (n < buf.size()) {
      buf.resize(n);
      return common::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }

// "C:" or "\\server\share" at the start of a path; its length.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() >= 5 && isSlash(p[0]) && isSlash(p[1]) && !isSlash(p[2])) {
    size_t host = 2;
    while (host < p.size() && !isSlash(p[host])) ++host;
    if (host + 1 < p.size()) {
      size_t share = host + 1;
      while (share < p.size() && !isSlash(p[share])) ++share;
      return share;
    }
  }
  return 0;
}

}  // namespace

std::string directoryOf(std::string_view path) {
  size_t vol = volumeLength(path);
  size_t i = path.size();
  while (i > vol && !isSlash(path[i - 1])) --i;
  std::string dir(path.substr(0, i));
  while (dir.size() > vol + 1 && isSlash(dir.back())) dir.pop_back();
  for (char& c : dir)
    if (c == '/') c = '\\';
  if (dir.size() == vol) dir += '.';
  return dir;
}

std::string_view executableSuffix() { return ".exe"; }

// A whole command line holds 32,767 characters; quoting can double an argument, and the probe's
// line carries the program's path and two such values besides.
size_t maxArgumentBytes() { return 8191; }

}  // namespace velkor::platform
