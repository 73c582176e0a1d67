// The host's documents as scrape figures: names, labels and values, and what a failed or odd
// document leaves out.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "velkor/exporter/exporter.h"
#include "velkor/exporter/hostdocs.h"

namespace {

using velkor::exporter::HostPart;

// Every sample of the parts as "name{l1=v1,...}" -> value, labels in their given order.
std::map<std::string, double> samples(const std::vector<HostPart>& parts) {
  std::map<std::string, double> out;
  for (const auto& p : parts) {
    for (const auto& f : p.families) {
      for (const auto& m : f.metric) {
        std::string key = f.name;
        if (!m.label.empty()) {
          key += "{";
          for (size_t i = 0; i < m.label.size(); ++i)
            key += (i ? "," : "") + m.label[i].name + "=" + m.label[i].value;
          key += "}";
        }
        EXPECT_EQ(out.count(key), 0u) << "duplicate series " << key;
        out[key] = m.gauge.value;
      }
    }
  }
  return out;
}

std::map<std::string, bool> success(const std::vector<HostPart>& parts) {
  std::map<std::string, bool> out;
  for (const auto& p : parts) {
    out[p.probe + "/" + p.metric] = p.ok;
    if (!p.ok) {
      EXPECT_TRUE(p.families.empty()) << p.metric << " failed but has figures";
    }
  }
  return out;
}

const char* kMemory =
    R"("memory":{"total":25273004032,"available":21117177856,"used":1,"usedPercent":1.5,"free":14211858432,)"
    R"("swaptotal":2147483648,"swapfree":1073741824})";

std::string inventory(const std::string& disks, const std::string& usage, const std::string& memory = kMemory) {
  return R"({"os":null,"processors":null,"disks":)" + disks + R"(,"disksUsage":)" + usage +
         R"(,"networkAdapters":null,)" + memory + R"(,"errors":[]})";
}

TEST(LinuxHostParts, MemoryAndFileSystemsUnderTheNodeExportersNames) {
  auto parts = velkor::exporter::linuxHostParts(
      inventory(R"([{"device":"/dev/vda1","mountpoint":"/","fstype":"ext4","opts":"rw"},)"
                R"({"device":"/dev/vdb","mountpoint":"/srv/my data","fstype":"xfs","opts":"rw"}])",
                R"([{"path":"/","total":1000,"free":400},{"path":"/srv/my data","total":50,"free":5}])"));
  EXPECT_EQ(success(parts), (std::map<std::string, bool>{{"hostfacts/memory", true}, {"hostfacts/disks", true}}));
  EXPECT_EQ(samples(parts),
            (std::map<std::string, double>{
                {"node_memory_MemTotal_bytes", 25273004032.0},
                {"node_memory_MemAvailable_bytes", 21117177856.0},
                {"node_memory_MemFree_bytes", 14211858432.0},
                {"node_memory_SwapTotal_bytes", 2147483648.0},
                {"node_memory_SwapFree_bytes", 1073741824.0},
                {"node_filesystem_size_bytes{device=/dev/vda1,fstype=ext4,mountpoint=/}", 1000},
                {"node_filesystem_avail_bytes{device=/dev/vda1,fstype=ext4,mountpoint=/}", 400},
                {"node_filesystem_size_bytes{device=/dev/vdb,fstype=xfs,mountpoint=/srv/my data}", 50},
                {"node_filesystem_avail_bytes{device=/dev/vdb,fstype=xfs,mountpoint=/srv/my data}", 5},
            }));
}

TEST(LinuxHostParts, AMountPointMountedTwiceIsOneSeriesWithTheLaterMountsLabels) {
  // The usage measured at "/data" is the upper mount's; a partition whose usage failed is left out.
  auto parts = velkor::exporter::linuxHostParts(
      inventory(R"([{"device":"/dev/sda1","mountpoint":"/data","fstype":"ext4","opts":"rw"},)"
                R"({"device":"/dev/sdb1","mountpoint":"/data","fstype":"btrfs","opts":"rw"},)"
                R"({"device":"/dev/sdc1","mountpoint":"/locked","fstype":"ext4","opts":"rw"}])",
                R"([{"path":"/data","total":10,"free":2},{"path":"/data","total":10,"free":2}])"));
  auto s = samples(parts);
  EXPECT_EQ(s.count("node_filesystem_size_bytes{device=/dev/sdb1,fstype=btrfs,mountpoint=/data}"), 1u);
  EXPECT_EQ(s.count("node_filesystem_size_bytes{device=/dev/sda1,fstype=ext4,mountpoint=/data}"), 0u);
  for (const auto& [k, v] : s) EXPECT_EQ(k.find("/locked"), std::string::npos) << k;
}

TEST(LinuxHostParts, AFailedSectionOrRunLeavesItsFiguresOut) {
  const std::string disks = R"([{"device":"/dev/vda1","mountpoint":"/","fstype":"ext4","opts":"rw"}])";
  const std::string usage = R"([{"path":"/","total":1000,"free":400}])";
  const std::string zeros = R"("memory":{"total":0,"available":0,"free":0,"swaptotal":0,"swapfree":0})";
  struct Case {
    const char* name;
    common::Result<std::string> doc;
    bool memory, disks;
  } cases[] = {
      {"memory null", inventory(disks, usage, R"("memory":null)"), false, true},
      // What hostfacts prints when /proc/meminfo cannot be read.
      {"memory of zeros", inventory(disks, usage, zeros), false, true},
      {"mount table unreadable", inventory("null", "null"), true, false},
      {"no device-backed mount", inventory("[]", "null"), true, true},
      {"probe failed", common::Error::msg("broken"), false, false},
      {"not a document", std::string("Usage of hostfacts:\n"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = velkor::exporter::linuxHostParts(c.doc);
    EXPECT_EQ(success(parts),
              (std::map<std::string, bool>{{"hostfacts/memory", c.memory}, {"hostfacts/disks", c.disks}}));
  }
}

TEST(WindowsHostParts, DisksMemoryAndProcessorUnderTheWindowsExportersNames) {
  auto parts = velkor::exporter::windowsHostParts(
      std::string(R"([{"name":"C:","freeSpace":100,"size":500},{"name":"D:","freeSpace":0,"size":7}])"
                  "\n"),
      std::string(R"({"totalVisibleMemorySize":8589934592,"freePhysicalMemory":4294967296})"
                  "\n"),
      std::string(R"({"percentProcessorTime":7})"
                  "\n"));
  EXPECT_EQ(success(parts), (std::map<std::string, bool>{{"wmifacts/WIN_LOGICAL_DISKS", true},
                                                         {"wmifacts/WIN_MEM_METRICS", true},
                                                         {"wmifacts/WIN_CPU_METRICS", true}}));
  EXPECT_EQ(samples(parts), (std::map<std::string, double>{
                                {"windows_logical_disk_size_bytes{volume=C:}", 500},
                                {"windows_logical_disk_free_bytes{volume=C:}", 100},
                                {"windows_logical_disk_size_bytes{volume=D:}", 7},
                                {"windows_logical_disk_free_bytes{volume=D:}", 0},
                                {"windows_cs_physical_memory_bytes", 8589934592.0},
                                {"windows_os_physical_memory_free_bytes", 4294967296.0},
                                {"velkor_processor_time_percent", 7},
                            }));
}

TEST(WindowsHostParts, EachFailedQuestionLeavesOnlyItsOwnFiguresOut) {
  auto parts = velkor::exporter::windowsHostParts(
      common::Error::msg("WMI is not available on this system"),
      std::string(R"({"totalVisibleMemorySize":0,"freePhysicalMemory":0})"),
      std::string(R"({"percentProcessorTime":12})"));
  EXPECT_EQ(success(parts), (std::map<std::string, bool>{{"wmifacts/WIN_LOGICAL_DISKS", false},
                                                         {"wmifacts/WIN_MEM_METRICS", false},
                                                         {"wmifacts/WIN_CPU_METRICS", true}}));
}

TEST(ProbeBudget, TheScrapersTimeOutShortensTheFiveSecondBound) {
  using std::chrono::milliseconds;
  auto ms = [](auto d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  EXPECT_EQ(ms(velkor::exporter::probeBudget(0)), 4000);
  EXPECT_EQ(ms(velkor::exporter::probeBudget(10)), 4000);
  EXPECT_EQ(ms(velkor::exporter::probeBudget(1)), 800);
  EXPECT_EQ(ms(velkor::exporter::probeBudget(0.5)), 400);
}

}  // namespace
