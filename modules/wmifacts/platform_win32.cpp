#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "common/wintext.h"
#include "wmifacts/platform.h"

namespace wmifacts {

void prepareStdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
}

std::vector<std::string> commandLine(int argc, char** argv) {
  // argv is in the ANSI code page; the wide command line keeps every character of a password.
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(common::narrow(wide[i]));
  }
  LocalFree(wide);
  return out;
}

}  // namespace wmifacts
