#pragma once
// The WMI client of builds without COM: remote hosts over WS-Management.

#include <chrono>
#include <memory>
#include <string>

#include "wmifacts/metrics/wmi.h"

namespace wmifacts {

// The whole run inside the agent's limit for a probe.
inline constexpr std::chrono::seconds kWsmanRunLimit{150};

// A client whose queries all end within runLimit of its making; caFile as for setWinrmCa.
std::unique_ptr<WmiClient> makeWsmanClient(std::chrono::milliseconds runLimit, std::string caFile = "");

}  // namespace wmifacts
