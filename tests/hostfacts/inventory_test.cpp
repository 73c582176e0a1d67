// The inventory document on fake system trees: every section read from its source, and each
// source missing or broken in turn.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "program.h"

namespace {

using hostfacts_test::fixture;
using hostfacts_test::runOn;
using hostfacts_test::ScratchTree;
using Json = nlohmann::ordered_json;

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Runs -i on the tree; the document must be printed with exit 0 whatever failed.
Json inventory(const std::filesystem::path& tree) {
  auto r = runOn(tree, {"-i"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(common::endsWith(r.out, "}\n")) << r.out;
  return Json::parse(r.out);
}

Json openError(const std::filesystem::path& file, int err = ENOENT, const char* op = "open") {
  return Json{{"Op", op}, {"Path", file.string()}, {"Err", err}};
}

// What a root nobody vouches for may hold in place of a table: the error each gives.
struct Untrusted {
  const char* kind;
  void (*make)(const std::filesystem::path&);
  Json (*error)(const std::filesystem::path&);
};
const Untrusted kUntrusted[] = {
    {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     [](const std::filesystem::path& p) { return openError(p, EINVAL); }},
    {"device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
     [](const std::filesystem::path& p) { return openError(p, EINVAL); }},
    {"huge", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 200u << 20); },
     [](const std::filesystem::path& p) { return openError(p, EFBIG, "read"); }},
};

// The architecture is the running kernel's, not the tree's.
std::string machine() {
  utsname u{};
  ::uname(&u);
  return u.machine;
}

// What of a fixture's inventory its golden file holds: all that the tree decides. The kernel's
// architecture, the statistics of the real file systems and the network adapters are the running
// machine's, and checked on their own.
Json treeParts(const Json& d) {
  Json out = Json::object();
  for (const char* key : {"os", "processors", "disks", "memory", "errors"}) out[key] = d[key];
  out["os"].erase("kernelArch");
  return out;
}

// The inventory of a fixture tree against the golden file beside it, fixtures/NAME.json. After a
// change of the document, UPDATE_GOLDEN=1 in the environment writes the files instead:
//   UPDATE_GOLDEN=1 build/bin/hostfacts_program_test --gtest_filter='Inventory.*Tree*'
// and the diff of the files is what the change did to the document.
void expectGolden(const std::string& name, const Json& d) {
  const std::filesystem::path file = fixture(name).string() + ".json";
  const std::string got = treeParts(d).dump(2) + "\n";
  if (std::getenv("UPDATE_GOLDEN") != nullptr) {
    std::ofstream(file, std::ios::binary) << got;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  const std::string want((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, want) << file << " (UPDATE_GOLDEN=1 rewrites it)";
}

TEST(Inventory, X86Tree) {
  Json d = inventory(fixture("x86"));
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"os", "processors", "disks", "disksUsage", "networkAdapters",
                                                 "memory", "errors"}));
  EXPECT_EQ(d["os"]["kernelArch"], machine());
  // In the golden file: cpu0 has its maximum clock in the frequency data; cpu1 has no "core id"
  // line, sysfs has it. /dev/root resolved through sysfs, the bind mount marked, the mapper name
  // resolved, the escaped blank decoded; proc, sysfs, tmpfs and the "none" source left out. The
  // missing mount point: its statfs error number, nothing else.
  expectGolden("x86", d);

  ASSERT_EQ(d["disksUsage"].size(), 2u);
  EXPECT_EQ(keysOf(d["disksUsage"][0]),
            (std::vector<std::string>{"path", "fstype", "total", "free", "used", "usedPercent", "inodesTotal",
                                      "inodesUsed", "inodesFree", "inodesUsedPercent"}));
  EXPECT_EQ(d["disksUsage"][0]["path"], "/");
  EXPECT_EQ(d["disksUsage"][1]["path"], "/tmp");
  EXPECT_GT(d["disksUsage"][0]["total"].get<uint64_t>(), 0u);
}

// The lean form: the inventory's partitions, usage and memory as -i has them, the other sections
// null; a source it reads that is missing is its error, one it does not read is none.
TEST(Inventory, StorageFormHoldsTheInventorysDisksAndMemoryOnly) {
  Json full = inventory(fixture("x86"));
  auto r = runOn(fixture("x86"), {"-s"});
  ASSERT_EQ(r.code, 0) << r.out;
  Json lean = Json::parse(r.out);
  EXPECT_EQ(keysOf(lean), keysOf(full));
  for (const char* key : {"os", "processors", "networkAdapters"}) EXPECT_TRUE(lean[key].is_null()) << key;
  for (const char* key : {"disks", "memory", "errors"}) EXPECT_EQ(lean[key], full[key]) << key;
  ASSERT_EQ(lean["disksUsage"].size(), full["disksUsage"].size());
  for (size_t i = 0; i < lean["disksUsage"].size(); ++i)
    EXPECT_EQ(lean["disksUsage"][i]["path"], full["disksUsage"][i]["path"]);

  ScratchTree t("x86");
  t.remove("proc/meminfo");
  t.remove("proc/cpuinfo");
  r = runOn(t.path(), {"-s"});
  ASSERT_EQ(r.code, 0) << r.out;
  lean = Json::parse(r.out);
  EXPECT_TRUE(lean["memory"].is_null());
  EXPECT_EQ(lean["errors"], Json::array({2, openError(t / "proc/meminfo")}));
}

TEST(Inventory, ArmTreeOfAnOlderRpmDistribution) {
  Json d = inventory(fixture("arm"));
  // In the golden file: centos 6.10 of the rhel family from the release files; no product UUID,
  // so the machine id, grouped and in lower case, is the host id. ARM's implementer and part
  // codes named. No device-backed mount. Without MemAvailable: free, page cache and reclaimable
  // slab less the zones' low watermarks (10000 pages of 4 KiB): 471040000 + 880640000 + 61440000.
  expectGolden("arm", d);
  EXPECT_TRUE(d["disksUsage"].is_null());
}

TEST(Inventory, OtherDistributions) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string platform, family, version;
  };
  const Case cases[] = {
      {{{"os-release", "ID=ubuntu\nVERSION_ID=\"22.04\"\nID_LIKE=debian\n"}, {"debian_version", "bookworm/sid\n"}},
       "ubuntu",
       "debian",
       "22.04"},
      {{{"os-release", "NAME=\"Rocky Linux\"\nID=\"rocky\"\nVERSION_ID=\"9.3\"\n"}}, "rocky", "rhel", "9.3"},
      {{{"os-release", "ID=myos\nID_LIKE=\"rhel fedora\"\nVERSION_ID=2\n"}}, "myos", "rhel", "2"},
      {{{"os-release", "ID=alpine\nVERSION_ID=3.19.1\n"}, {"alpine-release", "3.19.1\n"}},
       "alpine",
       "alpine",
       "3.19.1"},
      {{{"lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=14.04\n"}}, "ubuntu", "debian", "14.04"},
      {{{"alpine-release", "3.5.2\n"}}, "alpine", "alpine", "3.5.2"},
      {{{"fedora-release", "Fedora release 20 (Heisenbug)\n"}}, "fedora", "fedora", "20"},
      {{}, "", "", ""},
  };
  for (const Case& c : cases) {
    ScratchTree t("arm");
    std::filesystem::remove_all(t / "etc");
    std::filesystem::create_directories(t / "etc");
    for (auto& [name, content] : c.files) t.write("etc/" + name, content);
    Json os = inventory(t.path())["os"];
    EXPECT_EQ(os["platform"], c.platform) << c.platform;
    EXPECT_EQ(os["platformFamily"], c.family) << c.platform;
    EXPECT_EQ(os["platformVersion"], c.version) << c.platform;
  }
}

TEST(Inventory, MissingSourceEmptiesItsSectionOnly) {
  struct Case {
    std::string missing;
    std::string emptied;  // the key that becomes null
  };
  const Case cases[] = {
      {"proc/uptime", "os"},          {"proc/1/mountinfo", "disks"}, {"proc/filesystems", "disks"},
      {"proc/cpuinfo", "processors"}, {"proc/meminfo", "memory"},
  };
  for (const Case& c : cases) {
    ScratchTree t("x86");
    t.remove(c.missing);
    Json d = inventory(t.path());
    for (const char* key : {"os", "processors", "disks", "memory"})
      EXPECT_EQ(d[key].is_null(), c.emptied == key) << c.missing << ": " << key;
    if (c.emptied == "disks") {
      EXPECT_TRUE(d["disksUsage"].is_null()) << c.missing;
    }
    // The open error, then (with the partitions listed) the missing mount point's number.
    Json expected = Json::array({openError(t / c.missing)});
    if (c.emptied != "disks") expected.push_back(2);
    if (c.emptied == "os" || c.emptied == "disks") EXPECT_EQ(d["errors"], expected) << c.missing;
    else EXPECT_EQ(d["errors"], Json::array({2, openError(t / c.missing)})) << c.missing;
  }
}

TEST(Inventory, SourcesThatAreNotRegularFilesOrTooLongAreUnreadable) {
  struct Case {
    std::string source;
    std::string emptied;
  };
  const Case cases[] = {{"proc/uptime", "os"}, {"proc/1/mountinfo", "disks"}, {"proc/meminfo", "memory"}};
  for (const Untrusted& u : kUntrusted) {
    for (const Case& c : cases) {
      ScratchTree t("x86");
      if (std::string(u.kind) != "huge") t.remove(c.source);
      u.make(t / c.source);
      Json d = inventory(t.path());
      for (const char* key : {"os", "processors", "disks", "memory"})
        EXPECT_EQ(d[key].is_null(), c.emptied == key) << u.kind << " " << c.source << ": " << key;
      Json err = u.error(t / c.source);
      Json expected = c.emptied == "memory" ? Json::array({2, err})
                      : c.emptied == "os"   ? Json::array({err, 2})
                                            : Json::array({err});
      EXPECT_EQ(d["errors"], expected) << u.kind << " " << c.source;
    }
  }
  // Not a table with an error of its own: the release file only names the platform.
  ScratchTree t("x86");
  t.remove("etc/os-release");
  ASSERT_EQ(::mkfifo((t / "etc/os-release").c_str(), 0600), 0);
  EXPECT_FALSE(inventory(t.path())["os"].is_null());
}

TEST(Metrics, SourcesThatAreNotRegularFilesFail) {
  for (const Untrusted& u : kUntrusted) {
    ScratchTree t("x86");
    if (std::string(u.kind) != "huge") {
      t.remove("proc/meminfo");
      t.remove("proc/stat");
    }
    u.make(t / "proc/meminfo");
    u.make(t / "proc/stat");
    auto r = runOn(t.path(), {"-m", "LNX_MEM_METRICS"});
    EXPECT_EQ(r.code, 1) << u.kind;
    const char* op = std::string(u.kind) == "huge" ? "read " : "open ";
    const char* why = std::string(u.kind) == "huge" ? ": File too large" : ": Invalid argument";
    EXPECT_EQ(r.out, "Error retriving metric LNX_MEM_METRICS: " + std::string(op) + (t / "proc/meminfo").string() +
                         why + "\n");
    r = runOn(t.path(), {"-m", "LNX_CPU_METRICS", "-d", "0"});
    EXPECT_EQ(r.code, 1) << u.kind;
    EXPECT_EQ(r.out, "Error retriving metric LNX_CPU_METRICS: got 0 cpu stats, expected 1\n");
  }
}

TEST(Metrics, FiguresThatDoNotFitAreRefused) {
  ScratchTree t("x86");
  // 2^54 kB is 2^64 bytes.
  t.write("proc/meminfo", "MemTotal:       18014398509481984 kB\nMemFree:         1000 kB\n");
  auto r = runOn(t.path(), {"-m", "LNX_MEM_METRICS"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Error retriving metric LNX_MEM_METRICS: strconv.ParseUint: parsing \"18014398509481984\": "
            "value out of range\n");
  // Each figure fits, their sum does not.
  t.write("proc/meminfo",
          "MemTotal:       8000000 kB\nMemFree:        9007199254740991 kB\n"
          "Buffers:        9007199254740991 kB\nCached:         9007199254740991 kB\n");
  r = runOn(t.path(), {"-m", "LNX_MEM_METRICS"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Error retriving metric LNX_MEM_METRICS: memory figures of " + (t / "proc/meminfo").string() +
                       " do not fit in 64 bits\n");

  t.write("proc/stat", "cpu  18446744073709551615 18446744073709551615 0 0 0 0 0 0 0 0\n");
  r = runOn(t.path(), {"-m", "LNX_CPU_METRICS", "-d", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Error retriving metric LNX_CPU_METRICS: got 0 cpu stats, expected 1\n");
}

TEST(Inventory, BadNumbersAreReportedWithTheirText) {
  ScratchTree t("x86");
  // The second processor's stepping does not parse: the first record remains.
  std::string cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nstepping\t: 7\n\n"
      "processor\t: 1\nvendor_id\t: GenuineIntel\nstepping\t: seven\n";
  t.write("proc/cpuinfo", cpuinfo);
  t.write("proc/meminfo", "MemTotal:        8000000 kB\nMemFree:         lots kB\n");
  Json d = inventory(t.path());
  ASSERT_EQ(d["processors"].size(), 1u);
  EXPECT_EQ(d["processors"][0]["stepping"], 7);
  EXPECT_TRUE(d["memory"].is_null());
  EXPECT_EQ(d["errors"], Json::parse(R"([2,{"Func":"Atoi","Num":"seven","Err":{}},
                                          {"Func":"ParseUint","Num":"lots","Err":{}}])"));
}

TEST(Inventory, UptimeBeyondSixtyFourBitsIsTheLargestFigure) {
  ScratchTree t("x86");
  t.write("proc/uptime", "20000000000000000000.5 1.0\n");
  Json d = inventory(t.path());
  EXPECT_EQ(d["os"]["uptime"], 18446744073709551615u);
  t.write("proc/uptime", "-3.5 1.0\n");
  EXPECT_EQ(inventory(t.path())["os"]["uptime"], 0);
}

TEST(Inventory, MountPointWithEscapedBlankIsMeasured) {
  ScratchTree t("x86");
  std::filesystem::create_directories(t / "my disk");
  std::string escaped = (t / "my\\040disk").string();
  t.write("proc/1/mountinfo", "50 28 8:1 / " + escaped + " rw,relatime - ext4 /dev/sda1 rw\n");
  Json d = inventory(t.path());
  EXPECT_EQ(d["disks"][0]["mountpoint"], (t / "my disk").string());
  ASSERT_EQ(d["disksUsage"].size(), 1u);
  EXPECT_EQ(d["disksUsage"][0]["path"], (t / "my disk").string());
  EXPECT_EQ(d["errors"], Json::array());

  auto r = runOn(t.path(), {"-m", "LNX_LOGICAL_DISKS"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(
      common::startsWith(r.out, "{\"disks\":[{\"path\":\"" + (t / "my disk").string() + "\",\"freeSpace\":"))
      << r.out;
}

// As an ordinary user: a mount point behind a closed directory and an unreadable product UUID.
TEST(Inventory, OrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ScratchTree t("x86");
  ::chmod(t.path().c_str(), 0755);
  std::filesystem::create_directories(t / "closed/inside");
  ::chmod((t / "closed").c_str(), 0700);
  ::chmod((t / "sys/class/dmi/id/product_uuid").c_str(), 0400);
  t.write("proc/1/mountinfo", "50 28 8:1 / " + (t / "closed/inside").string() + " rw - ext4 /dev/sda1 rw\n");
  auto env = hostfacts_test::rootsOf(t.path());
  auto r = testlib::run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", hostfacts_test::bin, "-i"}, "", env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  Json d = Json::parse(r.out);
  EXPECT_EQ(d["os"]["hostid"], "5f2a6b0c-9d8e-7f60-a1b2-c3d4e5f60718");
  EXPECT_EQ(d["disks"].size(), 1u);
  EXPECT_TRUE(d["disksUsage"].is_null());
  EXPECT_EQ(d["errors"], Json::parse("[13]"));
}

TEST(Metrics, UnreadableMemoryIsAFailure) {
  ScratchTree t("x86");
  t.remove("proc/meminfo");
  std::string expected = "open " + (t / "proc/meminfo").string() + ": No such file or directory";
  auto r = runOn(t.path(), {"-m", "LNX_MEM_METRICS"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Error retriving metric LNX_MEM_METRICS: " + expected + "\n");

  // The memory is read first, so the load fails before any wait.
  r = runOn(t.path(), {"-m", "LNX_LOAD_METRICS", "-d", "3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Error retriving metric LNX_LOAD_METRICS: " + expected + "\n");
}

TEST(Metrics, UnreadableProcessorCounters) {
  ScratchTree t("x86");
  t.remove("proc/stat");
  auto r = runOn(t.path(), {"-m", "LNX_CPU_METRICS", "-d", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Error retriving metric LNX_CPU_METRICS: got 0 cpu stats, expected 1\n");
}

TEST(Metrics, UnlistableMountTableIsAFailure) {
  ScratchTree t("x86");
  t.remove("proc/filesystems");
  auto r = runOn(t.path(), {"-m", "LNX_LOGICAL_DISKS"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Error retriving metric LNX_LOGICAL_DISKS: open " + (t / "proc/filesystems").string() +
                       ": No such file or directory\n");
}

}  // namespace
