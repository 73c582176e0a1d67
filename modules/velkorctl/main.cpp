// velkorctl: the agent from a terminal. The command line (CLI11), then one command.

#include <CLI/CLI.hpp>

#include <climits>
#include <cstdio>
#include <iostream>

#include "common/duration.h"
#include "common/metrickinds.h"
#include "velkorctl/commands.h"
#include "velkorctl/scan.h"
#include "velkorctl/terminal.h"

namespace {

using namespace velkorctl;

int usage(const std::string& message) {
  std::fprintf(stderr, "velkorctl: %s\n", message.c_str());
  return kExitUsage;
}

// A duration option, in nanoseconds; a refusal is a command-line error.
common::Result<int64_t> durationOption(const std::string& option, const std::string& text) {
  auto ns = common::parseDuration(text);
  if (!ns) return common::Error::msg(option + ": " + ns.error().message());
  if (*ns < 0) return common::Error::msg(option + ": a duration is not negative: " + text);
  return *ns;
}

void passwordOptions(CLI::App* cmd, RemoteHost& remote) {
  cmd->add_option("HOST", remote.host, "a remote Windows host (name or address); none: the agent's own host");
  cmd->add_option("-u,--user", remote.user, "the account on HOST (DOMAIN\\user)");
  auto* file = cmd->add_option("--password-file", remote.passwordFile,
                               "read HOST's password from the first line of FILE");
  cmd->add_flag("--password-stdin", remote.passwordStdin, "read HOST's password from standard input")
      ->excludes(file);
}

int run(int argc, char** argv) {
  CLI::App app{
      "velkorctl: calls a velkor agent and prints its answers.\n"
      "Exit codes: 0 success, 1 the agent answered an error, 2 wrong command line, 3 the agent could "
      "not be reached or TLS failed.",
      "velkorctl"};
  app.fallthrough();
  app.require_subcommand(1);

  Global g;
  std::string format, timeout;
  app.add_option("-a,--address", g.conn.address, "HOST:PORT of the agent")->capture_default_str();
  app.add_option("--ca", g.conn.ca, "call over TLS, trusting an agent certificate that chains to this PEM file");
  app.add_option("--cert", g.conn.cert, "the client certificate (PEM) an agent with -tls-client-ca asks for");
  app.add_option("--key", g.conn.key, "the private key (PEM) of --cert");
  app.add_option("--server-name", g.conn.serverName,
                 "the name the agent's certificate must carry, when not the host of -a");
  app.add_option("-o,--output", format,
                 "table, json, ndjson or csv (scan only); default: table on a terminal, json otherwise")
      ->check(CLI::IsMember({"table", "json", "ndjson", "csv"}));
  app.add_option("--timeout", timeout,
                 "bounds each call, as 500ms, 2s, 1m30s (default 30s; a host question may take up to the probe's "
                 "180s, so give it more there; scan has no deadline unless given one)");

  auto* statusCmd = app.add_subcommand("status", "the agent's status (counters, tasks)");

  std::string service;
  auto* healthCmd = app.add_subcommand("health", "grpc.health.v1 check; exit 0 SERVING, 1 otherwise");
  healthCmd->add_option("SERVICE", service, "the service asked for (default: the whole agent)");

  RemoteHost infoHost;
  auto* infoCmd = app.add_subcommand("host-info", "inventory of the agent's host, or of a remote Windows host");
  passwordOptions(infoCmd, infoHost);

  RemoteHost metricsHost;
  std::string type, interval;
  auto* metricsCmd = app.add_subcommand("metrics", "one metric of the agent's host or of a remote Windows host");
  metricsCmd
      ->add_option(
          "TYPE", type,
          "cpu, memory, disks, load (the agent's host type decides LNX_ or WIN_), or a schema name such as "
          "WIN_CPU_METRICS")
      ->required();
  passwordOptions(metricsCmd, metricsHost);
  metricsCmd->add_option("--interval", interval, "the measuring interval of cpu and load on the agent's host (2s)");

  ScanOptions scan;
  std::string portTimeout;
  auto* scanCmd = app.add_subcommand("scan", "scan ranges on one stream; results as they come");
  scanCmd->add_option("RANGE", scan.ranges, "ranges as address/prefix length: 192.168.1.0/24")->required();
  scanCmd->add_option("--parallel", scan.parallel, "addresses probed at once per range (default: the agent's, 100)")
      ->check(CLI::Range(1, INT32_MAX));
  scanCmd->add_option("--port-timeout", portTimeout,
                      "connect time-out per port, as 500ms (default: the agent's, 2s)");
  scanCmd
      ->add_option("--extra-ports", scan.extraPorts,
                   "ports probed beside the five of the guess, as 445,5985 (hosts then list their open ports)")
      ->delimiter(',')
      ->check(CLI::Range(1, 65535));
  scanCmd->add_option("--exclude", scan.exclude, "addresses or ranges never probed, as 10.0.0.1,10.0.0.240/28")
      ->delimiter(',');
  scanCmd->add_option("--rate", scan.rate, "connection attempts per second per range at most (default: no limit)")
      ->check(CLI::Range(1, INT32_MAX));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is success; every refusal of the command line is exit code 2.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }

  if (!timeout.empty()) {
    auto ns = durationOption("--timeout", timeout);
    if (!ns) return usage(ns.error().message());
    if (*ns == 0) return usage("--timeout: a time-out is more than 0");
    g.conn.timeout = std::chrono::nanoseconds(*ns);
    g.conn.timeoutGiven = true;
  }
  if (auto problem = tlsOptionsProblem(g.conn)) return usage(*problem);
  if (format.empty()) g.format = isTerminal(Stream::Out) ? Format::Table : Format::Json;
  else if (format == "table") g.format = Format::Table;
  else if (format == "json") g.format = Format::Json;
  else if (format == "ndjson") g.format = Format::Ndjson;
  else g.format = Format::Csv;
  if (g.format == Format::Csv && !scanCmd->parsed()) return usage("-o csv is for scan only");

  auto channel = openChannel(g.conn);
  if (!channel) return usage(channel.error().message());
  g.channel = *channel;

  if (statusCmd->parsed()) return status(g);
  if (healthCmd->parsed()) return health(g, service);

  if (infoCmd->parsed() || metricsCmd->parsed()) {
    const RemoteHost& remote = infoCmd->parsed() ? infoHost : metricsHost;
    if (remote.given() && remote.user.empty()) return usage("HOST needs -u USER");
    if (!remote.given() && (!remote.user.empty() || !remote.passwordFile.empty() || remote.passwordStdin))
      return usage("-u and the password options go with HOST");
    std::optional<int32_t> intervalMs;
    if (!interval.empty()) {
      if (remote.given()) return usage("--interval is for the agent's own host");
      auto ns = durationOption("--interval", interval);
      if (!ns) return usage(ns.error().message());
      if (*ns / 1'000'000 > INT32_MAX) return usage("--interval: too long: " + interval);
      intervalMs = static_cast<int32_t>(*ns / 1'000'000);
    }
    // Checked before the password is asked for.
    int metric = 0;
    if (metricsCmd->parsed()) {
      std::string hostType(remote.given() ? common::hostTypeName(common::HostKind::Windows) : "");
      if (!remote.given() && isShortMetricName(type)) {
        auto got = agentHostType(g);
        if (auto* code = std::get_if<int>(&got)) return *code;
        hostType = std::get<std::string>(got);
      }
      auto t = metricType(type, hostType);
      if (!t) return usage(t.error().message());
      metric = *t;
    }
    std::string pwd;
    if (remote.given()) {
      auto p = password(remote);
      if (!p) return usage(p.error().message());
      pwd = std::move(*p);
    }
    if (infoCmd->parsed()) return hostInfo(g, remote, pwd);
    return metrics(g, metric, remote, pwd, intervalMs);
  }

  if (!portTimeout.empty()) {
    auto ns = durationOption("--port-timeout", portTimeout);
    if (!ns) return usage(ns.error().message());
    scan.portTimeoutNs = *ns;
  }
  return runScan(g.conn, g.channel, scan, g.format);
}

}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Nothing is expected to throw past the command line; should it, say so instead of aborting.
    std::fprintf(stderr, "velkorctl: %s\n", e.what());
    return kExitAgentError;
  }
}
