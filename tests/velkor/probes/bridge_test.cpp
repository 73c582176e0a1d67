// The probe bridge against stub probes (see probe_dir.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge_child.h"
#include "probe_dir.h"
#include "timing.h"
#include "velkor/probes/winprobe.h"
#include "velkor/platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using bridgetest::Answer;
using bridgetest::readFile;
using ProbeDir = bridgetest::ProbeDir;

// The stub writes its argument vector (NUL-separated) and its standard input beside itself.
constexpr const char* kRecorder =
    "d=$(dirname \"$0\")\n"
    "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/args\"\n"
    "cat > \"$d/stdin\"\n"
    "printf '{\"ok\":true}\\n'";

struct Row {
  const char* what;
  const char* script;  // empty: no probe file at all
  bool ok;
  const char* text;
  int deadlineMs = 0;
};

TEST_F(ProbeDir, FailureTable) {
  const Row rows[] = {
      {"document and newline", "printf '{\"percentProcessorTime\":7}\\n'", true, "{\"percentProcessorTime\":7}\n"},
      {"exit 1 with a message", "printf 'error collecting metrics: invalid connection arguments'; exit 1", false,
       "error collecting metrics: invalid connection arguments"},
      {"message trimmed of white space, Unicode included",
       "printf ' \\t\\342\\200\\203error collecting metrics: x\\302\\240\\r\\n'; exit 1", false,
       "error collecting metrics: x"},
      {"exit 2 with a message", "printf 'Unkown metric name. Possible values are: A, B'; exit 2", false,
       "Unkown metric name. Possible values are: A, B"},
      {"exit 1 with nothing", "exit 1", false, "wmi query timeout"},
      {"exit 1 with white space only", "printf ' \\r\\n\\t'; exit 1", false, "wmi query timeout"},
      {"error text only on standard error", "echo 'not for the caller' >&2; exit 1", false, "wmi query timeout"},
      {"exit 0 with nothing", "exit 0", true, ""},
      {"exit 0 with white space: untrimmed", "printf '  \\n'", true, "  \n"},
      {"probe file missing", "", false, "wmi query timeout"},
      // A second: the shell must have printed before the deadline, even on a loaded machine.
      {"killed at the deadline after partial output", "printf '{\"partial\":'; exec sleep 30", false,
       "{\"partial\":", 1000},
      {"killed at the deadline with nothing printed", "exec sleep 30", false, "wmi query timeout", 1000},
  };
  for (const auto& row : rows) {
    fs::remove(dir_ / "wmifacts");
    if (*row.script) stub(row.script);
    auto start = std::chrono::steady_clock::now();
    auto a = ask("WIN_CPU_METRICS", "", "", "", row.deadlineMs);
    EXPECT_EQ(a.ok, row.ok) << row.what;
    EXPECT_EQ(a.text, row.text) << row.what;
    if (row.deadlineMs) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, testlib::bound(10s)) << row.what;
    }
  }
}

TEST_F(ProbeDir, ProbeThatIsNotExecutable) {
  stub("printf '{}\\n'", fs::perms::owner_read | fs::perms::owner_write);
  auto a = ask("WIN_MEM_METRICS", "", "", "");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "wmi query timeout");
}

TEST_F(ProbeDir, EmptyValuesAreArgumentsOfTheirOwn) {
  stub(kRecorder);
  auto a = ask("WIN_RETRIEVE_HOST_INFO", "", "", "");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "{\"ok\":true}\n");
  std::vector<std::string> want = {
      (dir_ / "wmifacts").string(), "-m", "WIN_RETRIEVE_HOST_INFO", "-h", "", "-u", "", "-p", ""};
  EXPECT_EQ(recordedArgs(), want);
  EXPECT_EQ(readFile(dir_ / "stdin"), "");  // the null device
}

TEST_F(ProbeDir, PasswordOnStandardInputNeverInTheArguments) {
  stub(kRecorder);
  const std::string pwd = "-p \"s3cr et\" 'x' \\";
  auto a = ask("WIN_CPU_METRICS", "host with blanks", "DOM\\\"quoted\" user", pwd);
  EXPECT_TRUE(a.ok);
  std::vector<std::string> want = {(dir_ / "wmifacts").string(),
                                   "-m",
                                   "WIN_CPU_METRICS",
                                   "-h",
                                   "host with blanks",
                                   "-u",
                                   "DOM\\\"quoted\" user",
                                   "-p",
                                   "-"};
  auto args = recordedArgs();
  EXPECT_EQ(args, want);
  for (const auto& arg : args) EXPECT_EQ(arg.find("s3cr"), std::string::npos) << arg;
  EXPECT_EQ(readFile(dir_ / "stdin"), pwd + "\n");
}

TEST_F(ProbeDir, PasswordLineEndsSurviveTheProbesLineEndRule) {
  // The probe reads its input to the end and drops one "\r\n" or "\n".
  struct Case {
    std::string pwd, input;
  } cases[] = {
      {"pw", "pw\n"}, {"pw\n", "pw\n\n"}, {"pw\r\n", "pw\r\n\n"}, {"pw\r", "pw\r"}, {"a\nb", "a\nb\n"},
  };
  stub(kRecorder);
  for (const auto& c : cases) {
    ask("WIN_CPU_METRICS", "h", "u", c.pwd);
    EXPECT_EQ(readFile(dir_ / "stdin"), c.input) << c.pwd;
  }
}

TEST_F(ProbeDir, ValuesWithLeadingDashesStayValues) {
  stub(kRecorder);
  ask("--m", "-h", "-u", "");
  std::vector<std::string> want = {(dir_ / "wmifacts").string(), "-m", "--m", "-h", "-h", "-u", "-u", "-p", ""};
  EXPECT_EQ(recordedArgs(), want);
}

TEST_F(ProbeDir, ProbeLeavingBeforeReadingThePassword) {
  // More than a pipe holds (yet within one argument's limit for the child mode's command line), so
  // the write meets the closed pipe whatever the timing.
  stub("exec 0<&-; printf '{}\\n'");
  auto a = ask("WIN_CPU_METRICS", "h", "u", std::string(100 << 10, 'p'));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "{}\n");
}

TEST_F(ProbeDir, ProbeIsFoundBesideTheExecutable) {
  std::string out = runChild({bridgetest::kExecCommandMode});
  EXPECT_EQ(out, (dir_ / "wmifacts").string());
}

TEST_F(ProbeDir, RunCountsAsALiveTaskUntilTheProbeEnds) {
  stub("sleep 0.6; printf '{}\\n'");
  std::string out = runChild({bridgetest::kTaskCountMode});
  // before, while the probe runs, after
  EXPECT_EQ(out, "0 1 0");
}

TEST(JoinSlashPath, CollapsesOnlyBetweenForwardSlashes) {
  using velkor::probes::joinSlashPath;
  struct Case {
    const char* dir;
    const char* want;
  } cases[] = {
      {"/opt/velkor/bin", "/opt/velkor/bin/wmifacts.exe"},
      {"/", "/wmifacts.exe"},
      {".", "wmifacts.exe"},
      {"C:\\Agent", "C:\\Agent/wmifacts.exe"},
      {"C:\\", "C:\\/wmifacts.exe"},
      {"C:\\Agent\\.\\x", "C:\\Agent\\.\\x/wmifacts.exe"},
      {"/opt//velkor/./bin/../sbin/", "/opt/velkor/sbin/wmifacts.exe"},
      {"/../x", "/x/wmifacts.exe"},
      {"../../x", "../../x/wmifacts.exe"},
      {"a/../..", "../wmifacts.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinSlashPath(c.dir, "wmifacts.exe"), c.want) << c.dir;
}

}  // namespace
