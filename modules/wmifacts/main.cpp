// wmifacts: answers one WMI question per run with one JSON document on standard output.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/hostinfo.h"
#include "common/text.h"
#include "wmifacts/metrics/oswin.h"
#include "wmifacts/metrics/retrieve.h"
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

template <class T>
int finish(const common::Result<T>& r) {
  if (!r) {
    print("error collecting metrics: " + r.error().message());
    return ExitGeneralError;
  }
  print(wmifacts::encode(*r) + "\n");
  return ExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wmifacts;
  prepareStdio();
  std::vector<std::string> args = commandLine(argc, argv);
  if (args.empty()) args.push_back("wmifacts");

  const std::string names = common::join(ListMetricNames(), ", ");
  std::string metric, host, user, password;
  common::FlagSet flags(args[0]);
  flags.stringFlag("m", &metric, "", "display metrics (possible values " + names + ")");
  flags.stringFlag("h", &host, "", "host name or ip");
  flags.stringFlag("u", &user, "", "username DOMAIN\\user");
  flags.stringFlag("p", &password, "", "user password");
  common::parseOrExit(flags, {args.begin() + 1, args.end()});
  if (password == "-") password = readPassword();

  switch (GetMetricType(metric)) {
    case WIN_RETRIEVE_HOST_INFO:
      print(common::encodeHostInfo(RetrieveHostInfos(host, user, password)) + "\n");
      return ExitOk;
    case WIN_LOGICAL_DISKS: return finish(WinDiskRetrieve(host, user, password));
    case WIN_CPU_METRICS: return finish(WinCpuRetrieve(host, user, password));
    case WIN_MEM_METRICS: return finish(WinMemRetrieve(host, user, password));
    case WIN_LOAD_METRICS: return finish(WinLoadRetrieve(host, user, password));
    case UNKNOWN: break;
  }
  print("Unkown metric name. Possible values are: " + names);
  std::cerr << flags.usage();
  return ExitArgumentError;
}
