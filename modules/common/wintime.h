#pragma once
// Calendar times with a fixed offset from UTC, as WMI reports them and as documents print them.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

struct DateTime {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int nanos = 0;
  int offsetMinutes = 0;  // east of UTC

  // The zero time 0001-01-01T00:00:00Z (what a null WMI time becomes).
  bool isZero() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// RFC 3339 with the offset kept ("Z" for zero) and fractional seconds only when not zero, without
// trailing zeros: 2024-01-02T08:15:30.5+01:00.
std::string formatRfc3339(const DateTime& t);

// RFC 3339 text as formatRfc3339 writes it (any fraction length, "Z" or +hh:mm / -hh:mm).
Result<DateTime> parseRfc3339(std::string_view text);

// WMI's form yyyymmddHHMMSS.ffffff+UUU (UUU: offset in minutes). A text of the usual 25 characters
// has its three offset digits turned into hhmm; any other text must already end in a four-digit
// offset (yyyymmddHHMMSS[.f...]+hhmm).
Result<DateTime> parseWmiTime(std::string_view text);

}  // namespace common
