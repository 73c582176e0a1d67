#pragma once
// The probe configuration: the modules that /probe may be asked for, read from the file that
// -probe-config names.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/metrickinds.h"
#include "velkor/remote/targets.h"

namespace velkor::remote {

struct Module {
  std::string name;
  std::string user;
  std::string password;   // the password file's content less one trailing line end
  std::string transport;  // an address form with "{target}"
  std::string caFile;     // empty: the system's store
  std::vector<const common::MetricKind*> figures;
  std::chrono::nanoseconds timeout{std::chrono::seconds(10)};
  AllowedTargets allowed;
};

struct ProbeConfig {
  std::map<std::string, Module, std::less<>> modules;
};

// The figure names a module may list, and their kinds.
const common::MetricKind* figureKind(std::string_view name);
// The name a module lists a kind by.
std::string_view figureName(const common::MetricKind& kind);

// Reads the file; the error names the file, the module and the key. Builds without a YAML reader
// answer that the option is not available.
common::Result<ProbeConfig> loadProbeConfig(const std::string& file);

// The password in a file that only its owner may read or write; the error names the file.
common::Result<std::string> readPasswordFile(const std::string& file);

}  // namespace velkor::remote
