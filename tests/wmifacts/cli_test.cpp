// The command line run as a process. On this system the probe has no WMI, so every query that
// gets as far as WMI answers "WMI is not available on this system"; that tells the tests which
// runs reached WMI and which were stopped before.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "common/hostinfo.h"
#include "common/text.h"
#include "process.h"

namespace {

const std::string kExe = WMIFACTS_BIN;
const std::vector<std::string> kNames = {"WIN_CPU_METRICS", "WIN_LOAD_METRICS", "WIN_LOGICAL_DISKS",
                                         "WIN_MEM_METRICS", "WIN_RETRIEVE_HOST_INFO"};

testlib::RunResult wmifacts(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), kExe);
  return testlib::run(args, input);
}

// The names of a listing joined with ", ", in whatever order they came.
std::vector<std::string> sortedNames(const std::string& listing) {
  auto names = common::split(listing, ", ");
  std::sort(names.begin(), names.end());
  return names;
}

void expectUsage(const std::string& err) {
  std::smatch m;
  const std::regex usage(
      "Usage of (.*):\n"
      "  -h string\n    \thost name or ip\n"
      "  -m string\n    \tdisplay metrics \\(possible values (.*)\\)\n"
      "  -p string\n    \tuser password\n"
      "  -u string\n    \tusername DOMAIN\\\\user\n"
      "  -winrm-ca FILE\n    \tthe CA certificates in FILE \\(PEM\\) an HTTPS WS-Management host's certificate "
      "must chain to \\(default: the system's store\\)\n$");
  ASSERT_TRUE(std::regex_search(err, m, usage)) << err;
  EXPECT_EQ(m[1].str(), kExe);
  EXPECT_EQ(sortedNames(m[2].str()), kNames);
}

class RefusedName : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RefusedName, ListsThePossibleValuesAndExits2) {
  auto r = wmifacts(GetParam());
  EXPECT_EQ(r.code, 2);
  const std::string prefix = "Unkown metric name. Possible values are: ";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  EXPECT_EQ(sortedNames(r.out.substr(prefix.size())), kNames) << "no line feed, no UNKNOWN";
  EXPECT_EQ(r.err.find("Usage of "), 0u);
  expectUsage(r.err);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedName,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-m", "win_cpu_metrics"},
                                           std::vector<std::string>{"-m", "UNKNOWN"},
                                           std::vector<std::string>{"--m=WIN_CPU_METRICS "}));

struct Case {
  std::vector<std::string> args;
  std::string input;
  int code;
  std::string out;
};

class Collection : public ::testing::TestWithParam<Case> {};

TEST_P(Collection, MessageWithoutLineFeed) {
  auto r = wmifacts(GetParam().args, GetParam().input);
  EXPECT_EQ(r.code, GetParam().code);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_EQ(r.err, "");
}

const std::string kInvalid = "error collecting metrics: invalid connection arguments";
const std::string kNoWmi = "error collecting metrics: WMI is not available on this system";
// A remote host with all three values goes to WS-Management: a loopback port where nothing listens.
const std::string kRefused = "error collecting metrics: WS-Management 127.0.0.1:1: connection refused";

INSTANTIATE_TEST_SUITE_P(
    Table, Collection,
    ::testing::Values(
        Case{{"-m", "WIN_CPU_METRICS", "-h", "127.0.0.1:1", "-u", "", "-p", ""}, "", 1, kInvalid},
        Case{{"-m", "WIN_LOAD_METRICS", "-h", "", "-u", "bob", "-p", "pw"}, "", 1, kInvalid},
        Case{{"-m", "WIN_MEM_METRICS", "-h", "", "-u", "", "-p", ""}, "", 1, kNoWmi},
        Case{{"--m", "WIN_LOGICAL_DISKS"}, "", 1, kNoWmi},
        // A password that begins with a dash is the value of -p, not a flag.
        Case{{"-m", "WIN_CPU_METRICS", "-h", "127.0.0.1:1", "-u", "bob", "-p", "-secret"}, "", 1, kRefused},
        // Parsing stops at the first non-flag: the user after it is never read.
        Case{{"-m", "WIN_CPU_METRICS", "-h", "127.0.0.1:1", "stray", "-u", "bob", "-p", "pw"}, "", 1, kInvalid},
        // "-p -" reads the password from standard input, less one trailing line end.
        Case{{"-m", "WIN_CPU_METRICS", "-h", "127.0.0.1:1", "-u", "bob", "-p", "-"}, "s3cret\n", 1, kRefused},
        Case{{"-m", "WIN_CPU_METRICS", "-h", "127.0.0.1:1", "-u", "bob", "-p", "-"}, "", 1, kInvalid},
        Case{{"-m", "WIN_CPU_METRICS", "-h", "127.0.0.1:1", "-u", "bob", "-p", "-"}, "\n", 1, kInvalid},
        Case{{"-m", "WIN_CPU_METRICS", "-h", "127.0.0.1:1", "-u", "bob", "-p", "-"}, "\r\n", 1, kInvalid},
        Case{{"-m", "WIN_CPU_METRICS", "-h", "127.0.0.1:1", "-u", "bob", "-p", "-"}, "\n\n", 1, kRefused},
        Case{{"-m", "WIN_CPU_METRICS", "-h", "", "-u", "", "-p", "-"}, "\r\n", 1, kNoWmi}));

TEST(Inventory, HostWithoutCredentialsStillPrintsTheDocument) {
  auto r = wmifacts({"-m", "WIN_RETRIEVE_HOST_INFO", "-h", "server1", "-u", "", "-p", ""});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  auto h = common::decodeHostInfo(r.out);
  ASSERT_TRUE(h.ok()) << h.error().message();
  ASSERT_EQ(h->errors.size(), 9u);
  for (const auto& e : h->errors) EXPECT_TRUE(common::endsWith(e, ": invalid connection arguments")) << e;
  EXPECT_EQ(common::encodeHostInfo(*h) + "\n", r.out);
}

TEST(Flags, RejectionsGoToStandardError) {
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {{{"-x"}, "flag provided but not defined: -x\n"},
               {{"-m"}, "flag needs an argument: -m\n"},
               {{"-m", "WIN_CPU_METRICS", "-p"}, "flag needs an argument: -p\n"}};
  for (const auto& c : cases) {
    auto r = wmifacts(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    expectUsage(r.err.substr(c.message.size()));
  }
}

TEST(Flags, HelpPrintsTheUsageAndExits0) {
  for (const char* help : {"-help", "--help"}) {
    auto r = wmifacts({help});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    expectUsage(r.err);
  }
}

}  // namespace
