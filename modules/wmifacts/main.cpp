// wmifacts: answers one WMI question per run with one JSON document on standard output.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/text.h"
#include "wmifacts/metrics/oswin.h"
#include "wmifacts/platform.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitGeneralError = 1;
constexpr int ExitArgumentError = 2;

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// "-p -": the password comes on standard input, so it shows in no process list or audit log.
// One trailing line end is the typist's or the writer's, not the password's.
std::string readPassword() {
  std::string p{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (p.ends_with("\r\n")) p.resize(p.size() - 2);
  else if (p.ends_with('\n')) p.pop_back();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wmifacts;
  prepareStdio();
  std::vector<std::string> args = commandLine(argc, argv);
  if (args.empty()) args.push_back("wmifacts");

  const std::string names = common::join(ListMetricNames(), ", ");
  std::string metric, host, user, password, winrmCa;
  common::FlagSet flags(args[0]);
  flags.stringFlag("m", &metric, "", "display metrics (possible values " + names + ")");
  flags.stringFlag("h", &host, "", "host name or ip");
  flags.stringFlag("u", &user, "", "username DOMAIN\\user");
  flags.stringFlag("p", &password, "", "user password");
  flags.stringFlag(
      "winrm-ca", &winrmCa, "",
      // The agent's -winrm-ca has the same text.
      "the CA certificates in `FILE` (PEM) an HTTPS WS-Management host's certificate must chain to (default: "
      "the system's store)");
  common::parseOrExit(flags, {args.begin() + 1, args.end()});
  if (password == "-") password = readPassword();
  setWinrmCa(winrmCa);

  const MetricType type = GetMetricType(metric);
  if (type == UNKNOWN) {
    print("Unkown metric name. Possible values are: " + names);
    std::cerr << flags.usage();
    return ExitArgumentError;
  }
  auto doc = metricDocument(type, host, user, password);
  if (!doc) {
    print("error collecting metrics: " + doc.error().message());
    return ExitGeneralError;
  }
  print(*doc + "\n");
  return ExitOk;
}
