#pragma once
// The unary commands: status, health, host-info, metrics. Each writes its output and returns the
// exit code; a failure is one line on standard error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"
#include "velkorctl/channel.h"
#include "velkorctl/render.h"

namespace velkorctl {

struct Global {
  Connection conn;
  Format format = Format::Json;
  std::shared_ptr<grpc::Channel> channel;
};

// A remote Windows host and where its password comes from.
struct RemoteHost {
  std::string host, user;
  std::string passwordFile;
  bool passwordStdin = false;

  bool given() const { return !host.empty(); }
};

// The password: from the file, from standard input, or typed on the terminal without echo. An
// error means none could be had (a command-line error).
common::Result<std::string> password(const RemoteHost& remote);

// "cpu", "memory", "disks", "load" with the host type ("linux" or "windows"), or a schema name such
// as "WIN_CPU_METRICS"; an error explains the refusal.
common::Result<int> metricType(const std::string& type, const std::string& hostType);
// The short names' TYPE needs the agent's host type.
bool isShortMetricName(const std::string& type);

int status(const Global& g);
int health(const Global& g, const std::string& service);
int hostInfo(const Global& g, const RemoteHost& remote, const std::string& pwd);
int metrics(const Global& g, int type, const RemoteHost& remote, const std::string& pwd,
            std::optional<int32_t> intervalMs);
// The agent's host type from GetServerStatus ("" when the agent does not say), or the exit code
// of the failed call.
std::variant<std::string, int> agentHostType(const Global& g);

}  // namespace velkorctl
