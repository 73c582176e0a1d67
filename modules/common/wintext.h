#pragma once
// Windows text: the system speaks UTF-16, the programs UTF-8. Windows builds only.

#include <string>
#include <string_view>

namespace common {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace common
