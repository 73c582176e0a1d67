#include "common/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using common::FlagSet;
using Outcome = FlagSet::Outcome;

const char* const kVelkorUsage =
    "Usage of ./velkor:\n"
    "  -b string\n"
    "    \tgRPC bind address (default: 127.0.0.1) (default \"127.0.0.1\")\n"
    "  -p int\n"
    "    \tgRPC server port (default: 50051) (default 50051)\n";

// The agent's command line, defined in the opposite of name order to show the listing sorts.
struct VelkorFlags {
  int64_t port = 0;
  std::string bind;
  FlagSet set{"./velkor"};
  VelkorFlags() {
    set.int64Flag("p", &port, 50051, "gRPC server port (default: 50051)");
    set.stringFlag("b", &bind, "127.0.0.1", "gRPC bind address (default: 127.0.0.1)");
  }
};

TEST(FlagSet, VelkorUsageListing) {
  VelkorFlags f;
  EXPECT_EQ(f.set.usage(), kVelkorUsage);
}

TEST(FlagSet, HostfactsUsageListing) {
  bool info = true;
  std::string metric = "x";
  int64_t interval = 0;
  FlagSet set("/usr/bin/hostfacts");
  set.stringFlag("m", &metric, "", "display metrics (possible values A, B)");
  set.boolFlag("i", &info, false, "display system info");
  set.int64Flag("d", &interval, -1, "stats interval in seconds (for LNX_CPU_METRICS and LNX_LOAD_METRICS metrics)");
  EXPECT_EQ(set.usage(),
            "Usage of /usr/bin/hostfacts:\n"
            "  -d int\n"
            "    \tstats interval in seconds (for LNX_CPU_METRICS and LNX_LOAD_METRICS metrics)"
            " (default -1)\n"
            "  -i\tdisplay system info\n"
            "  -m string\n"
            "    \tdisplay metrics (possible values A, B)\n");
  // Definitions set the defaults at once.
  EXPECT_FALSE(info);
  EXPECT_EQ(metric, "");
  EXPECT_EQ(interval, -1);
}

TEST(FlagSet, UsageListingDetails) {
  bool verbose = false, on = false;
  std::string s;
  FlagSet set("");
  set.boolFlag("verbose", &verbose, false, "first line\nsecond line");
  set.boolFlag("on", &on, true, "enabled");
  set.stringFlag("dir", &s, "a\tb", "the `path` to read");
  EXPECT_EQ(set.usage(),
            "Usage:\n"
            "  -dir path\n    \tthe path to read (default \"a\\tb\")\n"
            "  -on\n    \tenabled (default true)\n"
            "  -verbose\n    \tfirst line\n    \tsecond line\n");
}

struct ParseCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;  // first line written to the error stream; "" for none
  int64_t port;
  std::string bind;
  std::vector<std::string> rest;
};

class VelkorParse : public testing::TestWithParam<ParseCase> {};

TEST_P(VelkorParse, Outcome) {
  const ParseCase& c = GetParam();
  VelkorFlags f;
  std::ostringstream err;
  EXPECT_EQ(f.set.parse(c.args, err), c.outcome);
  switch (c.outcome) {
    case Outcome::Ok:
      EXPECT_EQ(err.str(), "");
      EXPECT_EQ(f.port, c.port);
      EXPECT_EQ(f.bind, c.bind);
      EXPECT_EQ(f.set.rest(), c.rest);
      break;
    case Outcome::Help: EXPECT_EQ(err.str(), kVelkorUsage); break;
    case Outcome::Error: EXPECT_EQ(err.str(), c.message + "\n" + kVelkorUsage); break;
  }
}

const std::string kBind = "127.0.0.1";

INSTANTIATE_TEST_SUITE_P(
    Cases, VelkorParse,
    testing::Values(
        ParseCase{{}, Outcome::Ok, "", 50051, kBind, {}},
        ParseCase{{"-p", "6000"}, Outcome::Ok, "", 6000, kBind, {}},
        ParseCase{{"-p=6000"}, Outcome::Ok, "", 6000, kBind, {}},
        ParseCase{{"--p=5"}, Outcome::Ok, "", 5, kBind, {}}, ParseCase{{"--p", "7"}, Outcome::Ok, "", 7, kBind, {}},
        ParseCase{{"-p=0x1F90"}, Outcome::Ok, "", 8080, kBind, {}},
        ParseCase{{"-p", "0X1f90"}, Outcome::Ok, "", 8080, kBind, {}},
        ParseCase{{"-p", "0o17"}, Outcome::Ok, "", 15, kBind, {}},
        ParseCase{{"-p", "017"}, Outcome::Ok, "", 15, kBind, {}},
        ParseCase{{"-p", "0b101"}, Outcome::Ok, "", 5, kBind, {}},
        ParseCase{{"-p", "0"}, Outcome::Ok, "", 0, kBind, {}},
        ParseCase{{"-p", "-1"}, Outcome::Ok, "", -1, kBind, {}},
        ParseCase{{"-p", "+70000"}, Outcome::Ok, "", 70000, kBind, {}},
        ParseCase{{"-p", "0x_1F"}, Outcome::Ok, "", 31, kBind, {}},
        ParseCase{{"-p", "9223372036854775807"}, Outcome::Ok, "", INT64_MAX, kBind, {}},
        ParseCase{{"-p", "-9223372036854775808"}, Outcome::Ok, "", INT64_MIN, kBind, {}},
        ParseCase{{"-b", "-p"}, Outcome::Ok, "", 50051, "-p", {}},
        ParseCase{{"-b="}, Outcome::Ok, "", 50051, "", {}},
        ParseCase{{"-b=a=b"}, Outcome::Ok, "", 50051, "a=b", {}},
        ParseCase{
            {"-p", "6000", "extra", "-b", "10.0.0.1"}, Outcome::Ok, "", 6000, kBind, {"extra", "-b", "10.0.0.1"}},
        ParseCase{{"-p", "1", "--", "-b", "x"}, Outcome::Ok, "", 1, kBind, {"-b", "x"}},
        ParseCase{{"-", "-p", "1"}, Outcome::Ok, "", 50051, kBind, {"-", "-p", "1"}},
        ParseCase{{"", "-p", "1"}, Outcome::Ok, "", 50051, kBind, {"", "-p", "1"}},
        ParseCase{{"-h"}, Outcome::Help, "", 0, "", {}}, ParseCase{{"-help"}, Outcome::Help, "", 0, "", {}},
        ParseCase{{"--help"}, Outcome::Help, "", 0, "", {}}, ParseCase{{"-h=1"}, Outcome::Help, "", 0, "", {}},
        ParseCase{{"-x"}, Outcome::Error, "flag provided but not defined: -x", 0, "", {}},
        ParseCase{{"--xyz=1"}, Outcome::Error, "flag provided but not defined: -xyz", 0, "", {}},
        ParseCase{{"-p"}, Outcome::Error, "flag needs an argument: -p", 0, "", {}},
        ParseCase{{"--b"}, Outcome::Error, "flag needs an argument: -b", 0, "", {}},
        ParseCase{{"-p", "abc"}, Outcome::Error, "invalid value \"abc\" for flag -p: parse error", 0, "", {}},
        ParseCase{{"-p="}, Outcome::Error, "invalid value \"\" for flag -p: parse error", 0, "", {}},
        ParseCase{{"-p", "0x"}, Outcome::Error, "invalid value \"0x\" for flag -p: parse error", 0, "", {}},
        ParseCase{{"-p", "0x_"}, Outcome::Error, "invalid value \"0x_\" for flag -p: parse error", 0, "", {}},
        ParseCase{{"-p", "0x1F_"}, Outcome::Error, "invalid value \"0x1F_\" for flag -p: parse error", 0, "", {}},
        ParseCase{{"-p", "08"}, Outcome::Error, "invalid value \"08\" for flag -p: parse error", 0, "", {}},
        ParseCase{{"-p", "0b2"}, Outcome::Error, "invalid value \"0b2\" for flag -p: parse error", 0, "", {}},
        ParseCase{{"-p", " 1"}, Outcome::Error, "invalid value \" 1\" for flag -p: parse error", 0, "", {}},
        ParseCase{{"-p", "-"}, Outcome::Error, "invalid value \"-\" for flag -p: parse error", 0, "", {}},
        ParseCase{{"-p", "9223372036854775808"},
                  Outcome::Error,
                  "invalid value \"9223372036854775808\" for flag -p: value out of range",
                  0,
                  "",
                  {}},
        ParseCase{{"-p", "-9223372036854775809"},
                  Outcome::Error,
                  "invalid value \"-9223372036854775809\" for flag -p: value out of range",
                  0,
                  "",
                  {}},
        ParseCase{{"-p", "0x10000000000000000"},
                  Outcome::Error,
                  "invalid value \"0x10000000000000000\" for flag -p: value out of range",
                  0,
                  "",
                  {}},
        ParseCase{
            {"-p", "a\tb\xff"}, Outcome::Error, "invalid value \"a\\tb\\xff\" for flag -p: parse error", 0, "", {}},
        ParseCase{{"---x"}, Outcome::Error, "bad flag syntax: ---x", 0, "", {}},
        ParseCase{{"-=p"}, Outcome::Error, "bad flag syntax: -=p", 0, "", {}},
        ParseCase{{"--=1"}, Outcome::Error, "bad flag syntax: --=1", 0, "", {}}));

struct BoolCase {
  std::vector<std::string> args;
  Outcome outcome;
  bool value;
  std::string message;
};

class BoolParse : public testing::TestWithParam<BoolCase> {};

TEST_P(BoolParse, Outcome) {
  const BoolCase& c = GetParam();
  bool info = false;
  std::string metric;
  FlagSet set("hostfacts");
  set.boolFlag("i", &info, false, "display system info");
  set.stringFlag("m", &metric, "", "display metrics");
  std::ostringstream err;
  ASSERT_EQ(set.parse(c.args, err), c.outcome);
  if (c.outcome == Outcome::Ok) {
    EXPECT_EQ(info, c.value);
    EXPECT_EQ(err.str(), "");
  } else {
    EXPECT_EQ(err.str(), c.message + "\n" + set.usage());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoolParse,
    testing::Values(BoolCase{{"-i"}, Outcome::Ok, true, ""}, BoolCase{{"--i"}, Outcome::Ok, true, ""},
                    BoolCase{{"-i=true"}, Outcome::Ok, true, ""}, BoolCase{{"-i=1"}, Outcome::Ok, true, ""},
                    BoolCase{{"-i=T"}, Outcome::Ok, true, ""}, BoolCase{{"-i=True"}, Outcome::Ok, true, ""},
                    BoolCase{{"-i=TRUE"}, Outcome::Ok, true, ""}, BoolCase{{"-i=t"}, Outcome::Ok, true, ""},
                    BoolCase{{"-i", "-i=false"}, Outcome::Ok, false, ""},
                    BoolCase{{"-i=0"}, Outcome::Ok, false, ""}, BoolCase{{"-i=F"}, Outcome::Ok, false, ""},
                    BoolCase{{"-i=FALSE"}, Outcome::Ok, false, ""},
                    BoolCase{{"-i=yes"}, Outcome::Error, false, "invalid boolean flag i: parse error"},
                    BoolCase{{"-i="}, Outcome::Error, false, "invalid boolean flag i: parse error"},
                    BoolCase{{"--i=maybe"}, Outcome::Error, false, "invalid boolean flag i: parse error"},
                    BoolCase{{"-i=tRUE"}, Outcome::Error, false, "invalid boolean flag i: parse error"}));

// A bool takes no separate value, so "false" is the first argument that is not a flag.
TEST(FlagSet, BoolTakesNoSeparateValue) {
  bool info = false;
  std::string metric;
  FlagSet set("hostfacts");
  set.boolFlag("i", &info, false, "");
  set.stringFlag("m", &metric, "", "");
  std::ostringstream err;
  ASSERT_EQ(set.parse({"-i", "false", "-m", "x"}, err), Outcome::Ok);
  EXPECT_TRUE(info);
  EXPECT_EQ(metric, "");
  EXPECT_EQ(set.rest(), (std::vector<std::string>{"false", "-m", "x"}));
}

TEST(FlagSet, HelpIsAnOrdinaryFlagWhenDefined) {
  std::string host;
  FlagSet set("wmifacts");
  set.stringFlag("h", &host, "", "host name or ip");
  std::ostringstream err;
  EXPECT_EQ(set.parse({"-h", "server1"}, err), Outcome::Ok);
  EXPECT_EQ(host, "server1");
  EXPECT_EQ(set.parse({"--help"}, err), Outcome::Help);
  EXPECT_EQ(err.str(), set.usage());
}

TEST(FlagSetDeathTest, ParseOrExitCodes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        VelkorFlags f;
        common::parseOrExit(f.set, {"-x"});
      },
      testing::ExitedWithCode(2), "^flag provided but not defined: -x\nUsage of \\./velkor:\n");
  EXPECT_EXIT(
      {
        VelkorFlags f;
        common::parseOrExit(f.set, {"-h"});
      },
      testing::ExitedWithCode(0), "^Usage of \\./velkor:\n  -b string\n");
  VelkorFlags f;
  common::parseOrExit(f.set, {"-p", "6000"});
  EXPECT_EQ(f.port, 6000);
}

}  // namespace
