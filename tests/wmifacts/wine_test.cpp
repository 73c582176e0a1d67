// The cross-built probe under wine: real COM calls into wine's WMI. Wine's WMI is not Windows's,
// so these tests pin the shape of what comes out and the exit codes, and where wine answers
// differently from a real Windows host the expectation says so:
// - LocalDateTime comes as 24 characters with a two-digit offset ("...+00"), which the date rule
//   refuses, so the operating-system step fails, and with it the memory and load metrics. On
//   Windows the text has 25 characters and these metrics print their documents.
// - The processor performance class answers without a "_Total" row; on Windows it has one.
// - Win32_LogicalDisk lacks Description, Win32_DiskDrive lacks Status, Win32_DiskPartition lacks
//   Description and Win32_NetworkAdapter lacks TimeOfLastReset: those steps fail with the
//   field-mismatch error. Windows has all of them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "common/hostinfo.h"
#include "common/text.h"
#include "process.h"

namespace {

const std::string kExe = WMIFACTS_EXE;

testlib::RunResult underWine(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), {WINE_BIN, kExe});
  return testlib::run(args, input, {{"WINEPREFIX", WINE_PREFIX}, {"WINEDEBUG", "-all"}});
}

class Wine : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(stat(kExe.c_str(), &st), 0) << kExe << " is missing: build it with `make windows`";
  }
  static testlib::RunResult metric(const std::string& name, const std::string& host = "",
                                   const std::string& user = "", const std::string& pass = "") {
    return underWine({"-m", name, "-h", host, "-u", user, "-p", pass});
  }
};

TEST_F(Wine, HostInventoryComesOutOfRealComCalls) {
  auto r = metric("WIN_RETRIEVE_HOST_INFO");
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_TRUE(common::endsWith(r.out, "}\n")) << "binary stdout: no \\r\\n";
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  auto h = common::decodeHostInfo(r.out);
  ASSERT_TRUE(h.ok()) << h.error().message();
  // The keys, their order and the null rules: re-encoding gives the same text.
  EXPECT_EQ(common::encodeHostInfo(*h) + "\n", r.out);
  EXPECT_TRUE(h->bios && h->computer);
  ASSERT_TRUE(h->processors);
  EXPECT_FALSE(h->processors->empty());
  EXPECT_GT(h->processors->at(0).NumberOfLogicalProcessors, 0u);
  EXPECT_TRUE(h->shares);
  EXPECT_FALSE(h->os) << "wine's LocalDateTime has a short offset";
  const std::regex line(
      "(retrieveOsInfo|retrieveBiosInfo|retrieveComputerInfo|retrieveProcInfo|retrieveShareInfo|"
      "RetrieveLogicalDisksInfo|retrieveDiskDrivesInfo|retrieveDiskPartitionsInfo|retrieveEthernetAdapters): .+");
  for (const auto& e : h->errors) EXPECT_TRUE(std::regex_match(e, line)) << e;
}

TEST_F(Wine, MetricsAnswerWithTheirErrorLines) {
  const std::regex timeError(R"(error collecting metrics: parsing time "\d{14}\.\d{6}\+00": .+)");
  for (const char* m : {"WIN_MEM_METRICS", "WIN_LOAD_METRICS"}) {
    auto r = metric(m);
    EXPECT_EQ(r.code, 1) << m;
    EXPECT_TRUE(std::regex_match(r.out, timeError)) << m << ": " << r.out;
  }
  auto cpu = metric("WIN_CPU_METRICS");
  EXPECT_EQ(cpu.code, 1);
  EXPECT_EQ(cpu.out, "error collecting metrics: no total cpu stats found");

  auto disks = metric("WIN_LOGICAL_DISKS");
  EXPECT_EQ(disks.code, 1);
  EXPECT_EQ(disks.out,
            "error collecting metrics: wmi: cannot load field \"Description\" into a \"QueryLogicalDiskResult\": "
            "no such struct field");
}

TEST_F(Wine, CommandLineContract) {
  auto bad = metric("win_cpu_metrics");
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out.rfind("Unkown metric name. Possible values are: ", 0), 0u);
  EXPECT_FALSE(common::endsWith(bad.out, "\n"));
  EXPECT_NE(bad.err.find("  -p string\n    \tuser password\n"), std::string::npos) << bad.err;

  auto partial = metric("WIN_CPU_METRICS", "server1");
  EXPECT_EQ(partial.code, 1);
  EXPECT_EQ(partial.out, "error collecting metrics: invalid connection arguments");

  // The password from standard input, its "\r\n" dropped: all three empty, so the local machine.
  auto piped = underWine({"-m", "WIN_CPU_METRICS", "-h", "", "-u", "", "-p", "-"}, "\r\n");
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(piped.out, "error collecting metrics: no total cpu stats found");
  auto pipedPartial = underWine({"-m", "WIN_CPU_METRICS", "-h", "", "-u", "", "-p", "-"}, "x\r\n");
  EXPECT_EQ(pipedPartial.out, "error collecting metrics: invalid connection arguments");
}

// The Windows build keeps COM for plain hosts; the other address forms are WS-Management's.
TEST_F(Wine, AddressFormsOfWsmanAreNotBuiltHere) {
  for (const char* host :
       {"winhost:5985", "[fe80::1]:5985", "http://winhost", "https://winhost:5986/wsman", "winhost?auth=ntlm"}) {
    auto r = metric("WIN_CPU_METRICS", host, "CORP\\alice", "x");
    EXPECT_EQ(r.code, 1) << host;
    EXPECT_EQ(r.out, "error collecting metrics: WS-Management is not available in this build") << host;
  }
  // COM speaks Kerberos for domain accounts of its own accord; WS-Management's is not built here.
  for (const char* host : {"winhost?auth=kerberos", "https://winhost?auth=kerberos"}) {
    auto r = metric("WIN_CPU_METRICS", host, "CORP\\alice", "x");
    EXPECT_EQ(r.code, 1) << host;
    EXPECT_EQ(r.out, "error collecting metrics: Kerberos over WS-Management is not available in this build")
        << host;
  }
}

}  // namespace
