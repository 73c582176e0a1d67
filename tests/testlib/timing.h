#pragma once
// Time bounds of tests. A plain build keeps the bounds a user cares about (a second to stop); a
// sanitized build runs several times slower, so there each bound is the plain one times the build's
// factor. Every test that bounds a time takes its bound from here and carries the CTest label
// "timed" (see velkor_discover_tests in tests/CMakeLists.txt).

#include <chrono>

namespace testlib {

// 1 for a plain build; set by the build from the sanitizers it uses.
inline constexpr int kSlowdown = VELKOR_TEST_SLOWDOWN;

template <class Rep, class Period>
constexpr auto bound(std::chrono::duration<Rep, Period> plain) {
  return plain * kSlowdown;
}
// The same, in seconds. A window around a real timeout ("at least the timeout, at most a little
// more") scales only its slack: timeout + bound(slack). Timers do not run slower; the work does.
constexpr double bound(double plainSeconds) { return plainSeconds * kSlowdown; }

}  // namespace testlib
