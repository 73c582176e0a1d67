// wmifacts: answers one WMI question per run with one JSON document on standard output.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/secret.h"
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
// One trailing line end is the typist's or the writer's, not the password's. No copy is left
// behind: the stream reads straight into a buffer of ours, and a buffer outgrown is wiped.
std::string readPassword() {
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  std::string p;
  p.reserve(256);
  char chunk[256];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
    if (p.size() + n > p.capacity()) {
      std::string bigger;
      bigger.reserve(2 * (p.size() + n));
      bigger.append(p);
      common::wipe(p);
      p = std::move(bigger);
    }
    p.append(chunk, n);
  }
  common::wipeMemory(chunk, sizeof chunk);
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
  std::vector<std::string> rest(args.begin() + 1, args.end());
  common::parseOrExit(flags, rest);
  // A password given on the command line is in these copies too.
  for (auto* list : {&args, &rest})
    for (std::string& a : *list) common::wipe(a);
  if (password == "-") password = readPassword();
  setWinrmCa(winrmCa);

  const MetricType type = GetMetricType(metric);
  if (type == UNKNOWN) {
    print("Unkown metric name. Possible values are: " + names);
    std::cerr << flags.usage();
    return ExitArgumentError;
  }
  auto doc = metricDocument(type, host, user, password);
  common::wipe(password);
  if (!doc) {
    print("error collecting metrics: " + doc.error().message());
    return ExitGeneralError;
  }
  print(*doc + "\n");
  return ExitOk;
}
