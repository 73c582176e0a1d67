#include "velkor/remote/config.h"

namespace velkor::remote {

// The Windows build carries no YAML reader in its stack.
common::Result<ProbeConfig> loadProbeConfig(const std::string&) {
  return common::Error::msg("-probe-config: not available in this build");
}

common::Result<std::string> readPasswordFile(const std::string& file) {
  return common::Error::msg("password file " + file + ": not available in this build");
}

}  // namespace velkor::remote
