#pragma once
// Durations in Go's text form: a sequence of decimal figures, each with an optional fraction and a
// unit ("300ms", "1.5h", "1m30s"; units ns, us, µs, ms, s, m, h), an optional sign, "0" alone.

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace common {

// Nanoseconds. Errors: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<int64_t> parseDuration(std::string_view text);

}  // namespace common
