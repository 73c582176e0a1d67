// Argument vectors (the input split at NUL bytes) against the command lines of the three programs.
// Every vector ends in a parse, a message with the usage listing, or the listing alone (help); the
// parser itself never ends the process.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/flags.h"
#include "common/numbers.h"
#include "common/text.h"

namespace {

using fuzz::check;

struct Targets {
  int64_t port = 0, interval = 0;
  std::string bind, metric, host, user, password;
  bool info = false;
};

// The flag definitions of velkor, hostfacts and wmifacts.
void define(int which, common::FlagSet& f, Targets& t) {
  switch (which) {
    case 0:
      f.int64Flag("p", &t.port, 50051, "gRPC server port (default: 50051)");
      f.stringFlag("b", &t.bind, "127.0.0.1", "gRPC bind address (default: 127.0.0.1)");
      break;
    case 1:
      f.boolFlag("i", &t.info, false, "display system info");
      f.stringFlag("m", &t.metric, "", "display metrics (possible values LNX_CPU_METRICS)");
      f.int64Flag("d", &t.interval, -1, "stats interval in seconds");
      break;
    default:
      f.stringFlag("m", &t.metric, "", "display metrics (possible values WIN_CPU_METRICS)");
      f.stringFlag("h", &t.host, "", "host name or ip");
      f.stringFlag("u", &t.user, "", "username DOMAIN\\user");
      f.stringFlag("p", &t.password, "", "user password");
      break;
  }
}

// How each of the parser's messages begins.
constexpr std::string_view kMessages[] = {"flag provided but not defined: -", "invalid value \"",
                                          "flag needs an argument: -",
                                          "bad flag syntax: ", "invalid boolean flag "};

std::vector<std::string> splitAtNul(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (;;) {
    size_t nul = s.find('\0');
    out.emplace_back(s.substr(0, nul));
    if (nul == std::string_view::npos) break;
    s.remove_prefix(nul + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int which = data[0] % 3;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> args = splitAtNul(text);

  Targets t;
  common::FlagSet flags("prog");
  define(which, flags, t);
  std::ostringstream err;
  const auto outcome = flags.parse(args, err);
  const std::string written = err.str();
  const std::string usage = flags.usage();
  switch (outcome) {
    case common::FlagSet::Outcome::Ok: {
      check(written.empty(), "a parse writes nothing");
      const auto& rest = flags.rest();
      check(rest.size() <= args.size(), "rest is part of the arguments");
      for (size_t i = 0; i < rest.size(); ++i)
        check(rest[i] == args[args.size() - rest.size() + i], "rest is the tail of the arguments");
      break;
    }
    case common::FlagSet::Outcome::Help: check(written == usage, "help writes the usage listing alone"); break;
    case common::FlagSet::Outcome::Error: {
      check(written.size() > usage.size() + 1, "a rejection has a message");
      check(written.compare(written.size() - usage.size(), usage.size(), usage) == 0,
            "a rejection ends with the usage listing");
      const std::string message = written.substr(0, written.size() - usage.size());
      check(message.back() == '\n', "the message ends its line");
      check(std::any_of(std::begin(kMessages), std::end(kMessages),
                        [&](std::string_view m) { return message.compare(0, m.size(), m) == 0; }),
            "a rejection is one of the parser's messages");
      break;
    }
    default: check(false, "an outcome of the three");
  }

  // Each argument as a number: a value that parses prints back to the same value.
  constexpr common::NumberSyntax kCommandLine{.plusSign = true, .literals = true};
  for (const std::string& a : args) {
    int64_t v = 0;
    const common::NumberFault fault = common::parseInteger(a, v, kCommandLine);
    check(fault == common::NumberFault::None || v == 0, "a refused number leaves 0");
    if (fault == common::NumberFault::None) {
      int64_t back = 0;
      check(common::parseInteger(std::to_string(v), back, kCommandLine) == common::NumberFault::None && back == v,
            "a parsed number reads back from its decimal text");
      // Plain digits without a leading 0 (octal on a command line) read alike under both rules.
      uint64_t digits = 0;
      if ((a.size() < 2 || a[0] != '0') && common::parseInteger(a, digits) == common::NumberFault::None)
        check(v >= 0 && static_cast<uint64_t>(v) == digits, "plain digits have one value");
    }
    const std::string q = common::quote(a);
    check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "a quoted value has its quotes");
    check(common::validUtf8(q), "a quoted value is valid UTF-8");
  }
  return 0;
}
