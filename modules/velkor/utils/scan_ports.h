#pragma once
// The scanner's ports and what an accepted connection on each means: the one table that the
// probe, the documents and the figures read. Adding a port is one row of kPortRules (and a case in
// the probe's test); the guessed systems are the contract's and do not change.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velkor::scan_ports {

enum GuessedOs : int64_t {
  OsUnknown = -1,
  OsWin = 0,
  OsIBMi = 1,
  OsIBMiS = 2,
  OsLinux = 3,
};

// The guessed systems by number, under their keys in the documents and the figures.
inline constexpr std::array<std::string_view, 4> kGuessedOsNames = {"windows", "ibmi", "ibmiSecured", "linux"};

struct PortRule {
  uint16_t port;
  GuessedOs guess;  // when this port is the first to accept
  int64_t score;    // the guess's score then
  uint16_t follow;  // probed once this port has decided the guess (0: none); if it accepts, the score is 100
};

// Probed together, in this order; the first to accept decides, a later one changes nothing.
inline constexpr PortRule kPortRules[] = {
    {3389, OsWin, 50, 135},
    {22, OsLinux, 100, 0},
    {8470, OsIBMi, 100, 0},
    {9470, OsIBMiS, 100, 0},
};

// The score a guess reaches when the port that follows its deciding port accepts.
inline constexpr int64_t kFollowScore = 100;

inline constexpr size_t kRuledPorts = std::size(kPortRules);

// At most one port follows, the one of the rule that decided.
constexpr size_t maxAttempts() {
  for (const PortRule& r : kPortRules) {
    if (r.follow != 0) return kRuledPorts + 1;
  }
  return kRuledPorts;
}

// The rule of a port probed first, nullptr for any other port.
constexpr const PortRule* ruleOf(uint16_t port) {
  for (const PortRule& r : kPortRules) {
    if (r.port == port) return &r;
  }
  return nullptr;
}

// Whether the port is one the table probes, first or following.
constexpr bool isRuledPort(uint16_t port) {
  for (const PortRule& r : kPortRules) {
    if (r.port == port || r.follow == port) return true;
  }
  return false;
}

}  // namespace velkor::scan_ports
