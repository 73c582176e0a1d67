// The command line: the mode choice, its messages and exit codes, on the fixture tree so that
// every accepted run has a known answer.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "common/text.h"
#include "program.h"
#include "timing.h"

namespace {

using hostfacts_test::bin;
using hostfacts_test::fixture;
using hostfacts_test::runOn;

const std::set<std::string> measurable = {"LNX_CPU_METRICS", "LNX_MEM_METRICS", "LNX_LOGICAL_DISKS",
                                          "LNX_LOAD_METRICS"};

// The names after `prefix` up to the end of the line, as a set (their order is not fixed).
std::set<std::string> namesAfter(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) return {};
  size_t start = at + prefix.size();
  size_t end = text.find_first_of(")\n", start);
  std::set<std::string> out;
  for (auto& n : common::split(text.substr(start, end - start), ", ")) out.insert(n);
  return out;
}

void expectUsage(const std::string& err) {
  const std::string head = "Usage of " + bin +
                           ":\n"
                           "  -d int\n"
                           "    \tstats interval in seconds (for LNX_CPU_METRICS and LNX_LOAD_METRICS metrics) "
                           "(default -1)\n"
                           "  -i\tdisplay system info\n"
                           "  -m string\n"
                           "    \tdisplay metrics (possible values ";
  ASSERT_TRUE(common::startsWith(err, head)) << err;
  EXPECT_TRUE(common::endsWith(err, ")\n  -s\tdisplay system info of memory and file systems only\n")) << err;
  EXPECT_EQ(namesAfter(err, "(possible values "), measurable);
}

struct Rejected {
  std::string name;
  std::vector<std::string> args;
  std::string out;  // exact, or the prefix when the message lists the metric names
};

void PrintTo(const Rejected& r, std::ostream* os) { *os << r.name; }

class RejectedCommandLine : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedCommandLine, WritesMessageAndUsageAndExits2) {
  const Rejected& c = GetParam();
  auto r = runOn(fixture("x86"), c.args);
  EXPECT_EQ(r.code, 2);
  expectUsage(r.err);
  if (common::startsWith(c.out, "Unkown metric name")) {
    EXPECT_TRUE(common::startsWith(r.out, c.out)) << r.out;
    EXPECT_TRUE(common::endsWith(r.out, "\n"));
    EXPECT_EQ(namesAfter(r.out, c.out), measurable);
  } else {
    EXPECT_EQ(r.out, c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectedCommandLine,
    ::testing::Values(
        Rejected{"NoArguments", {}, "Invalid arguments\n"},
        Rejected{"IntervalAlone", {"-d", "5"}, "Invalid arguments\n"},
        Rejected{"InventoryWithIntervalZero", {"-i", "-d", "0"}, "Invalid arguments\n"},
        Rejected{"InventoryWithMetric", {"-i", "-m", "LNX_MEM_METRICS"}, "Invalid arguments\n"},
        Rejected{"InventoryWithStorage", {"-i", "-s"}, "Invalid arguments\n"},
        Rejected{"StorageWithMetric", {"-s", "-m", "LNX_MEM_METRICS"}, "Invalid arguments\n"},
        Rejected{"StorageWithInterval", {"-s", "-d", "0"}, "Invalid arguments\n"},
        Rejected{"UnknownKind", {"-m", "UNKNOWN"}, "Unkown metric name. Possible values are: "},
        Rejected{"WrongCase", {"-m", "lnx_cpu_metrics"}, "Unkown metric name. Possible values are: "},
        Rejected{"TrailingBlank", {"-m", "LNX_CPU_METRICS "}, "Unkown metric name. Possible values are: "},
        Rejected{"CpuWithoutInterval", {"-m", "LNX_CPU_METRICS"}, "LNX_CPU_METRICS needs a stat interval\n"},
        Rejected{
            "LoadWithMinusOne", {"-m", "LNX_LOAD_METRICS", "-d", "-1"}, "LNX_LOAD_METRICS needs a stat interval\n"},
        Rejected{"MemoryWithInterval",
                 {"-m", "LNX_MEM_METRICS", "-d", "1"},
                 "Stat interval not available for LNX_MEM_METRICS\n"},
        Rejected{"DisksWithIntervalZero",
                 {"--m=LNX_LOGICAL_DISKS", "-d=0"},
                 "Stat interval not available for LNX_LOGICAL_DISKS\n"}),
    [](const ::testing::TestParamInfo<Rejected>& p) { return p.param.name; });

TEST(CommandLine, ParserRejectionGoesToStandardErrorOnly) {
  auto r = runOn(fixture("x86"), {"-x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(common::startsWith(r.err, "flag provided but not defined: -x\n")) << r.err;
  expectUsage(r.err.substr(r.err.find('\n') + 1));

  r = runOn(fixture("x86"), {"-d", "soon"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(common::startsWith(r.err, "invalid value \"soon\" for flag -d: parse error\n")) << r.err;

  r = runOn(fixture("x86"), {"-i=maybe"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(common::startsWith(r.err, "invalid boolean flag i: parse error\n")) << r.err;
  expectUsage(r.err.substr(r.err.find('\n') + 1));
}

TEST(CommandLine, HelpIsUsageAndExit0) {
  auto r = runOn(fixture("x86"), {"-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  expectUsage(r.err);
}

TEST(CommandLine, MinusOneIntervalIsNoInterval) {
  auto r = runOn(fixture("x86"), {"-i", "-d", "-1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(common::startsWith(r.out, "{\"os\":{\"hostname\":\"fixture-x86\"")) << r.out;
  EXPECT_EQ(r.err, "");

  r = runOn(fixture("x86"), {"-m", "LNX_MEM_METRICS", "-d", "-1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(common::startsWith(r.out, "{\"totalMemorySize\":")) << r.out;
}

TEST(CommandLine, ParsingStopsAtFirstNonFlag) {
  auto r = runOn(fixture("x86"), {"-m", "LNX_MEM_METRICS", "extra", "-d", "5"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "{\"totalMemorySize\":8192000000,\"freeMemorySize\":2048000000,\"availableMemorySize\":5120000000,"
            "\"swapMemorySize\":2048000000,\"swapMemoryFreeSize\":1536000000}\n");
}

TEST(Metrics, CpuWithNoWaitComparesWithStartReading) {
  // The fixture's counters never move: no busy time since start.
  for (const char* d : {"0", "-5"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = runOn(fixture("x86"), {"-m", "LNX_CPU_METRICS", "-d", d});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\"percentProcessorTime\":0}\n");
    EXPECT_LT(took, testlib::bound(std::chrono::milliseconds(900))) << "-d " << d;
  }
}

TEST(Metrics, CpuWaitsTheInterval) {
  auto start = std::chrono::steady_clock::now();
  auto r = runOn(fixture("x86"), {"-m", "LNX_CPU_METRICS", "-d", "1"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"percentProcessorTime\":0}\n");
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(1) + testlib::bound(std::chrono::seconds(2)));
}

TEST(Metrics, LoadIsTheGreaterOfMemoryAndProcessor) {
  // (8192000000 - 5120000000) / 8192000000 = 37.5 %, rounded up; the processor is idle.
  auto r = runOn(fixture("x86"), {"-m", "LNX_LOAD_METRICS", "-d", "0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"cpuBound\":false,\"load\":38}\n");
}

TEST(Metrics, DisksWithoutMeasurableMountAreNull) {
  auto r = runOn(fixture("arm"), {"-m", "LNX_LOGICAL_DISKS"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"disks\":null}\n");
}

TEST(Metrics, DisksLeaveOutWhatCannotBeMeasured) {
  // "/" and the bind mount on /tmp exist here; "/nonexistent volume" does not.
  auto r = runOn(fixture("x86"), {"-m", "LNX_LOGICAL_DISKS"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(common::startsWith(r.out, "{\"disks\":[{\"path\":\"/\",\"freeSpace\":")) << r.out;
  EXPECT_NE(r.out.find("{\"path\":\"/tmp\",\"freeSpace\":"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("nonexistent"), std::string::npos) << r.out;
}

}  // namespace
