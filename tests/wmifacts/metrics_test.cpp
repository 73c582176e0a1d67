// The four metric documents and the metric table.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_wmi.h"
#include "wmifacts/metrics/oswin.h"
#include "wmifacts/metrics/queries.h"

namespace {

using namespace wmitest;
using namespace wmifacts;

Row disk(std::string name, wmifacts::WmiValue free, wmifacts::WmiValue size) {
  return {{"Description", text("d")},
          {"FileSystem", text("NTFS")},
          {"FreeSpace", free},
          {"Name", text(name)},
          {"Size", size}};
}

TEST(Disks, DisksWithoutSizeAreLeftOut) {
  FakeWmi wmi;
  wmi.rows(kLogicalDiskQuery, {disk("C:", text("1000"), text("8589934592000")), disk("E:", null(), null()),
                               disk("F:", text("5"), text("10"))});
  auto c = local(wmi);
  auto d = winDiskRetrieve(&c);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(encode(*d),
            R"([{"name":"C:","freeSpace":1000,"size":8589934592000},{"name":"F:","freeSpace":5,"size":10}])");

  wmi.rows(kLogicalDiskQuery, {disk("E:", null(), null())});
  d = winDiskRetrieve(&c);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(encode(*d), "[]");
}

TEST(Disks, QueryErrorIsTheMetricsError) {
  FakeWmi wmi;
  wmi.fail(kLogicalDiskQuery, "Invalid query");
  auto c = local(wmi);
  auto d = winDiskRetrieve(&c);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "Invalid query");
}

TEST(Cpu, TakesTheTotalRowByExactName) {
  FakeWmi wmi;
  wmi.rows(kPerfCpuQuery, {{{"Name", text("0")}, {"PercentProcessorTime", text("90")}},
                           {{"Name", text("_Total")}, {"PercentProcessorTime", text("7")}}});
  auto c = local(wmi);
  auto cpu = winCpuRetrieve(&c);
  ASSERT_TRUE(cpu.ok());
  EXPECT_EQ(encode(*cpu), R"({"percentProcessorTime":7})");
  EXPECT_EQ(wmi.queries.size(), 1u);

  wmi.rows(kPerfCpuQuery, {{{"Name", text("_total")}, {"PercentProcessorTime", text("7")}}});
  cpu = winCpuRetrieve(&c);
  ASSERT_FALSE(cpu.ok());
  EXPECT_EQ(cpu.error().message(), "no total cpu stats found");
}

Row osRow(std::string totalKiB, std::string freeKiB) {
  Row r;
  for (const auto& f : common::QueryOsResult::fields()) r[std::string(f.name)] = null();
  r["TotalVisibleMemorySize"] = text(totalKiB);
  r["FreePhysicalMemory"] = text(freeKiB);
  return r;
}

TEST(Mem, BytesAndInstalledMemory) {
  FakeWmi wmi;
  wmi.rows(kOsQuery, {osRow("1000", "250")});
  wmi.rows(kPhysicalMemoryQuery, {{{"Capacity", text("1073741824")}}});
  auto c = local(wmi);
  auto m = winMemRetrieve(&c);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(encode(*m), R"({"totalVisibleMemorySize":1073741824,"freePhysicalMemory":256000})");
  EXPECT_EQ(wmi.queries.size(), 2u);
}

struct LoadCase {
  uint64_t total, free, cpu;
  std::string doc;
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, LargerFigureWinsMemoryOnTies) {
  const auto& p = GetParam();
  EXPECT_EQ(encode(loadOf(WinMem{p.total, p.free}, WinCpu{p.cpu})), p.doc);
}

INSTANTIATE_TEST_SUITE_P(Table, LoadTest,
                         ::testing::Values(LoadCase{100, 30, 40, R"({"load":70,"cpuBound":false})"},
                                           LoadCase{100, 70, 85, R"({"load":85,"cpuBound":true})"},
                                           LoadCase{100, 50, 50, R"({"load":50,"cpuBound":false})"},
                                           LoadCase{100, 1, 0, R"({"load":99,"cpuBound":false})"},
                                           LoadCase{0, 0, 12, R"({"load":12,"cpuBound":true})"},
                                           LoadCase{0, 0, 0, R"({"load":0,"cpuBound":false})"},
                                           LoadCase{100, 200, 5, R"({"load":5,"cpuBound":true})"}));

TEST(Load, RunsMemoryThenProcessorOnThreeConnections) {
  FakeWmi wmi;
  wmi.rows(kOsQuery, {osRow("1000", "300")});
  wmi.rows(kPhysicalMemoryQuery, {});
  wmi.rows(kPerfCpuQuery, {{{"Name", text("_Total")}, {"PercentProcessorTime", text("40")}}});
  auto c = local(wmi);
  auto l = winLoadRetrieve(&c);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(encode(*l), R"({"load":70,"cpuBound":false})");
  EXPECT_EQ(wmi.queries, (std::vector<std::string>{std::string(kOsQuery), std::string(kPhysicalMemoryQuery),
                                                   std::string(kPerfCpuQuery)}));
}

TEST(Load, MemoryErrorComesFirst) {
  FakeWmi wmi;
  wmi.fail(kOsQuery, "The RPC server is unavailable.");
  wmi.fail(kPerfCpuQuery, "other");
  auto c = local(wmi);
  auto l = winLoadRetrieve(&c);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "The RPC server is unavailable.");
  EXPECT_EQ(wmi.count(kPerfCpuQuery), 0);
}

TEST(MetricTable, NamesAndExactLookup) {
  auto names = ListMetricNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"WIN_CPU_METRICS", "WIN_LOAD_METRICS", "WIN_LOGICAL_DISKS",
                                             "WIN_MEM_METRICS", "WIN_RETRIEVE_HOST_INFO"}));
  EXPECT_EQ(GetMetricType("WIN_CPU_METRICS"), WIN_CPU_METRICS);
  EXPECT_EQ(GetMetricType("WIN_LOAD_METRICS"), WIN_LOAD_METRICS);
  for (const char* bad : {"", "UNKNOWN", "win_cpu_metrics", "WIN_CPU_METRICS ", "WIN_CPU"})
    EXPECT_EQ(GetMetricType(bad), UNKNOWN) << bad;
}

// The probe's own numbers, as its command line's contract gives them, with the metric table's names.
TEST(MetricTable, NumbersAndNamesFromTheMetricTable) {
  struct Case {
    MetricType type;
    int value;
    std::string name;
  };
  const Case cases[] = {{UNKNOWN, 0, "UNKNOWN"},
                        {WIN_RETRIEVE_HOST_INFO, 1, "WIN_RETRIEVE_HOST_INFO"},
                        {WIN_LOGICAL_DISKS, 2, "WIN_LOGICAL_DISKS"},
                        {WIN_CPU_METRICS, 3, "WIN_CPU_METRICS"},
                        {WIN_MEM_METRICS, 4, "WIN_MEM_METRICS"},
                        {WIN_LOAD_METRICS, 5, "WIN_LOAD_METRICS"}};
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.type), c.value) << c.name;
    EXPECT_EQ(metricNames().at(c.value), c.name);
  }
  EXPECT_EQ(metricNames().size(), std::size(cases));
  EXPECT_EQ(metricNames(), common::probeMetricNames(common::kWindowsProbe));
}

}  // namespace
