#include "common/metrickinds.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace {

using common::HostKind;
using common::MetricKind;

// What makes the table one: a name, a schema number and a probe's number name one kind each, and
// each probe answers the kinds of one host type.
TEST(MetricKinds, EachNameAndNumberIsOneKind) {
  std::set<std::string_view> names;
  std::set<int> schema;
  std::set<std::pair<std::string_view, int>> probeNumbers;
  std::set<std::pair<std::string_view, HostKind>> probeHosts;
  for (const MetricKind& k : common::kMetricKinds) {
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    if (k.schema) {
      EXPECT_TRUE(schema.insert(*k.schema).second) << k.name;
    }
    EXPECT_GT(k.probeNumber, 0) << k.name << ": 0 is the probe's UNKNOWN";
    EXPECT_TRUE(probeNumbers.insert({k.probe, k.probeNumber}).second) << k.name;
    probeHosts.insert({k.probe, k.host});
  }
  EXPECT_EQ(probeHosts, (std::set<std::pair<std::string_view, HostKind>>{
                            {common::kLinuxProbe, HostKind::Linux}, {common::kWindowsProbe, HostKind::Windows}}));
}

TEST(MetricKinds, LookupsByNameAndNumbers) {
  static_assert(common::metricKind("LNX_LOAD_METRICS").timed);
  static_assert(!common::metricKind("WIN_LOAD_METRICS").timed);
  EXPECT_EQ(common::metricKindOfSchema(6), &common::metricKind("WIN_LOAD_METRICS"));
  EXPECT_EQ(common::metricKindOfSchema(3), &common::metricKind("LNX_LOGICAL_DISKS"));
  EXPECT_EQ(common::metricKindOfProbe(common::kWindowsProbe, 1), &common::metricKind("WIN_RETRIEVE_HOST_INFO"));
  EXPECT_EQ(common::metricKindOfProbe(common::kLinuxProbe, 1), &common::metricKind("LNX_CPU_METRICS"));
  for (int n : {-1, 8, 99}) EXPECT_EQ(common::metricKindOfSchema(n), nullptr) << n;
  EXPECT_EQ(common::metricKindOfProbe(common::kLinuxProbe, 0), nullptr);
  EXPECT_EQ(common::metricKindOfProbe(common::kLinuxProbe, 5), nullptr);
  EXPECT_EQ(common::metricKindOfProbe("other", 1), nullptr);
  EXPECT_EQ(common::hostTypeName(HostKind::Linux), "linux");
  EXPECT_EQ(common::hostTypeName(HostKind::Windows), "windows");
}

TEST(MetricKinds, AProbesNamesAreItsRowsAndUnknown) {
  for (std::string_view probe : {common::kLinuxProbe, common::kWindowsProbe}) {
    auto names = common::probeMetricNames(probe);
    EXPECT_EQ(names.at(0), "UNKNOWN");
    size_t rows = 0;
    for (const MetricKind& k : common::kMetricKinds) {
      if (k.probe != probe) continue;
      ++rows;
      EXPECT_EQ(names.at(k.probeNumber), k.name);
    }
    EXPECT_EQ(names.size(), rows + 1) << probe;
  }
  EXPECT_EQ(common::probeMetricNames("other").size(), 1u);
}

}  // namespace
