#pragma once
// Numbers read from text, for every program. What a caller accepts beyond plain decimal digits (and
// a '-' for a signed result) is a named rule of NumberSyntax, so that each input keeps the syntax it
// has always had.

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace common {

struct NumberSyntax {
  // A leading '+': "+5" is 5.
  bool plusSign = false;
  // Whole numbers as a command line writes them: the prefixes 0x, 0o and 0b, a leading 0 for
  // octal, '_' between digits. A figure past the range is refused at its first digit too many,
  // before the rest of the text is looked at.
  bool literals = false;
};

enum class NumberFault { None, Syntax, Range };

// The value of text; on a fault out is 0.
NumberFault parseInteger(std::string_view text, uint64_t& out, NumberSyntax syntax = {});
NumberFault parseInteger(std::string_view text, int64_t& out, NumberSyntax syntax = {});
NumberFault parseInteger(std::string_view text, int32_t& out, NumberSyntax syntax = {});

// The same with the error a report shows: `strconv.ParseUint: parsing "x": invalid syntax` (Atoi
// for the 32-bit one), or "value out of range".
Result<uint64_t> parseUint(std::string_view text, NumberSyntax syntax = {});
Result<int32_t> parseInt(std::string_view text, NumberSyntax syntax = {});
// A finite decimal figure ("2.5", "1e3"); infinities and NaN are invalid syntax. The literals rule
// does not apply.
Result<double> parseFloat(std::string_view text, NumberSyntax syntax = {});

}  // namespace common
