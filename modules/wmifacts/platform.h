#pragma once
// What the probe's entry needs from the system it runs on.

#include <string>
#include <vector>

namespace wmifacts {

// Standard input, output and error carry bytes unchanged (no "\r\n" translation on Windows).
void prepareStdio();
// The command line as UTF-8 texts, the program path first.
std::vector<std::string> commandLine(int argc, char** argv);

}  // namespace wmifacts
