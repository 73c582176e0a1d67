#include "wmifacts/platform.h"

namespace wmifacts {

void prepareStdio() {}

std::vector<std::string> commandLine(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace wmifacts
