// The child-process layer on Windows, run under wine. gtest is not built for mingw-w64, so this is
// a plain program: each failed check prints a line, and any failure makes the exit code 1.
//
// The program is its own child: with a mode as its first argument it plays the probe's part.
#include "velkor/platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velkor::platform::ProcessResult;
using velkor::platform::ProcessSpec;

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::printf("FAIL: %s\n", what.c_str());
  }
}

void checkEq(const std::string& got, const std::string& want, const std::string& what) {
  check(got == want, what + ": got [" + got + "] want [" + want + "]");
}

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void writeOut(HANDLE h, const std::string& s) {
  DWORD done = 0;
  for (size_t at = 0; at < s.size(); at += done)
    if (!WriteFile(h, s.data() + at, static_cast<DWORD>(s.size() - at), &done, nullptr)) return;
}

// The child's part. Returns its exit code.
int childMode(const std::string& mode, int argc, wchar_t** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (mode == "echo-args") {
    // What the system's own parser reads back from the command line, NUL after each argument.
    std::string all;
    for (int i = 2; i < argc; ++i) all += narrow(argv[i]) + '\0';
    writeOut(out, all);
    return 0;
  }
  if (mode == "exit") return std::atoi(narrow(argv[2]).c_str());
  if (mode == "hang") {
    writeOut(out, "partial");
    Sleep(60000);
    return 0;
  }
  if (mode == "cat") {
    std::string all;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
    writeOut(out, "[" + all + "]");
    return 0;
  }
  if (mode == "flood") {
    writeOut(GetStdHandle(STD_ERROR_HANDLE), std::string(1 << 20, 'e'));
    writeOut(out, std::string(1 << 20, 'o'));
    return 0;
  }
  return 99;
}

std::string self;

ProcessResult runSelf(std::vector<std::string> args, std::optional<std::string> input = {},
                      std::chrono::steady_clock::duration deadline = 60s) {
  ProcessSpec s;
  s.program = self;
  s.args = {self};
  s.args.insert(s.args.end(), args.begin(), args.end());
  s.input = std::move(input);
  s.deadline = deadline;
  asio::io_context io;
  ProcessResult r;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { r = co_await velkor::platform::runProcess(s); }, asio::detached);
  io.run();
  return r;
}

void quotingRoundTrip() {
  const std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      "a\"b",
      "\"",
      "\\\"",
      "trailing\\",
      "ends in\\",
      "\\\\server\\share\\",
      "back\\\\\"quote",
      "-p",
      "--x=y",
      "tab\there",
      "line\nbreak",
      "\xc3\xbc\xc3\xb1\xc3\xaf",
      "a\\\\b c\\\\",
      "  ",
      "\"quoted\"",
  };
  std::vector<std::string> withMode = {"echo-args"};
  withMode.insert(withMode.end(), args.begin(), args.end());
  auto r = runSelf(withMode);
  check(r.started, "echo-args started: " + r.startError.message());
  check(r.exitCode == 0, "echo-args exit code " + std::to_string(r.exitCode));
  std::vector<std::string> got;
  size_t i = 0;
  for (size_t j; (j = r.output.find('\0', i)) != std::string::npos; i = j + 1)
    got.push_back(r.output.substr(i, j - i));
  check(got.size() == args.size(), "argument count " + std::to_string(got.size()));
  for (size_t k = 0; k < args.size() && k < got.size(); ++k)
    checkEq(got[k], args[k], "argument " + std::to_string(k));
}

void exitCodes() {
  for (int code : {0, 1, 2, 3, 255, 1000}) {
    auto r = runSelf({"exit", std::to_string(code)});
    check(r.started && !r.killed && r.exitCode == code,
          "exit code " + std::to_string(code) + " read as " + std::to_string(r.exitCode));
  }
}

void deadline() {
  auto start = std::chrono::steady_clock::now();
  auto r = runSelf({"hang"}, {}, 500ms);
  auto took = std::chrono::steady_clock::now() - start;
  check(r.killed, "hang killed at the deadline");
  check(r.exitCode == -1, "killed child's exit code " + std::to_string(r.exitCode));
  checkEq(r.output, "partial", "output before the kill");
  check(took >= 500ms && took < 10s,
        "deadline took " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
            " ms");
}

void standardStreams() {
  auto fed = runSelf({"cat"}, std::string("pass word\n"));
  checkEq(fed.output, "[pass word\n]", "input text");
  auto none = runSelf({"cat"}, {}, 10s);
  check(!none.killed, "null device gives an end of file");
  checkEq(none.output, "[]", "null device input");
  auto flood = runSelf({"flood"}, {}, 30s);
  check(!flood.killed && flood.exitCode == 0, "flood ended");
  check(flood.output == std::string(1 << 20, 'o'), "flood output size " + std::to_string(flood.output.size()));
}

void missingProgram() {
  ProcessSpec s;
  s.program = "C:\\nonexistent\\wmifacts.exe";
  s.args = {s.program};
  asio::io_context io;
  ProcessResult r;
  r.started = true;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { r = co_await velkor::platform::runProcess(s); }, asio::detached);
  io.run();
  check(!r.started, "missing program does not start");
  check(!r.startError.message().empty(), "missing program has an error text");
}

void paths() {
  using velkor::platform::directoryOf;
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"C:\\Agent\\velkor.exe", "C:\\Agent"},
      {"C:\\velkor.exe", "C:\\"},
      {"C:/Agent/velkor.exe", "C:\\Agent"},
      {"\\\\server\\share\\velkor.exe", "\\\\server\\share\\"},
      {"velkor.exe", "."},
  };
  for (const auto& c : cases) checkEq(directoryOf(c.path), c.dir, std::string("directoryOf ") + c.path);
  checkEq(std::string(velkor::platform::executableSuffix()), ".exe", "executable suffix");
  auto own = velkor::platform::ownExecutablePath();
  check(own.ok() && own->size() > 4 && own->substr(own->size() - 4) == ".exe",
        "own path " + (own.ok() ? *own : own.error().message()));
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc >= 2) return childMode(narrow(argv[1]), argc, argv);
  auto own = velkor::platform::ownExecutablePath();
  if (!own) {
    std::printf("FAIL: own path: %s\n", own.error().message().c_str());
    return 1;
  }
  self = *own;
  quotingRoundTrip();
  exitCodes();
  deadline();
  standardStreams();
  missingProgram();
  paths();
  std::printf("%s\n", failures ? "FAILED" : "PASSED");
  return failures ? 1 : 0;
}
