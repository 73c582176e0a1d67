// The agent's own Linux host through its own probe, hostfacts: the questions it is asked, the
// envelope of the inventory, and the words of a failure, against stub probes beside a copy of this
// program (see probe_dir.h).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge_child.h"
#include "common/json.h"
#include "common/linuxfacts.h"
#include "probe_dir.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fixture(const char* name) {
  std::ifstream in(fs::path(BRIDGE_FIXTURES) / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string quoted(const std::string& text) {
  std::string out;
  common::json::appendString(out, text);
  return out;
}

std::string linuxEnvelope(const std::string& doc) {
  return "{\"WinStatus\":null,\"LinuxStatus\":" + doc + ",\"OsxStatus\":null}";
}

// Every section null and the one error, as the agent answers a failed inventory.
std::string failedFacts(const std::string& message) {
  return R"({"os":null,"processors":null,"disks":null,"disksUsage":null,"networkAdapters":null,)"
         R"("memory":null,"errors":[)" +
         quoted(message) + "]}";
}

class OwnProbe : public bridgetest::ProbeDir {
 protected:
  std::string envelope(int deadlineMs = 60000) {
    return runChild({bridgetest::kOwnInventoryMode, std::to_string(deadlineMs)});
  }
  void hostfacts(const std::string& body, fs::perms perms = fs::perms::owner_all) {
    stub(body, perms, "hostfacts");
  }
  void hostfactsPrints(const std::string& doc) {
    std::ofstream(dir_ / "doc", std::ios::binary) << doc;
    hostfacts("cat \"$(dirname \"$0\")/doc\"");
  }
  bridgetest::Answer metric(const std::string& which, int64_t intervalMs, int deadlineMs = 60000) {
    std::string out = runChild(
        {bridgetest::kOwnMetricMode, which, std::to_string(intervalMs), std::to_string(deadlineMs)});
    auto nl = out.find('\n');
    if (nl == std::string::npos) {
      ADD_FAILURE() << "child printed: " << out;
      return {};
    }
    return {out.substr(0, nl) == "ok", out.substr(nl + 1)};
  }
  std::string probe() const { return (dir_ / "hostfacts").string(); }
};

TEST_F(OwnProbe, AFailedInventoryNamesTheProbeAndTheCause) {
  struct Row {
    const char* what;
    const char* script;  // null: no probe file at all
    fs::perms perms;
    std::string message;
    int deadlineMs = 60000;
  };
  const fs::perms exec = fs::perms::owner_all, noExec = fs::perms::owner_read | fs::perms::owner_write;
  const Row rows[] = {
      {"missing", nullptr, exec, "the probe " + probe() + " is missing (it belongs beside the agent)"},
      {"not executable", "printf '{}\\n'", noExec, "the probe " + probe() + " is not executable"},
      {"exit code, nothing printed", "echo 'only on standard error' >&2; exit 3", exec,
       "the probe " + probe() + " ended with exit code 3 and printed nothing"},
      {"ended by a signal", "kill -KILL $$", exec,
       "the probe " + probe() + " was ended by a signal, having printed nothing"},
      {"killed at the deadline", "exec sleep 30", exec,
       "the probe " + probe() + " was killed at its deadline of 400 ms, having printed nothing", 400},
      // A second: the shell must have printed before the deadline, even on a loaded machine.
      {"killed at the deadline after partial output", "printf '{\"os\":'; exec sleep 30", exec, "{\"os\":", 1000},
      {"its own failure line, trimmed", "printf 'json encode error: json: unsupported value: NaN\\n'; exit 1", exec,
       "json encode error: json: unsupported value: NaN"},
  };
  for (const Row& row : rows) {
    fs::remove(dir_ / "hostfacts");
    if (row.script) hostfacts(row.script, row.perms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(envelope(row.deadlineMs), linuxEnvelope(failedFacts(row.message))) << row.what;
    if (row.deadlineMs < 60000) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, testlib::bound(10s)) << row.what;
    }
  }
  // A metric fails with the same words.
  fs::remove(dir_ / "hostfacts");
  auto a = metric("Mem", 0);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "the probe " + probe() + " is missing (it belongs beside the agent)");
}

TEST_F(OwnProbe, TextThatIsNotTheDocument) {
  for (const char* text : {"not json at all\n", "[1,2]\n", "{\"os\":{\"uptime\":-1}}\n", ""}) {
    hostfactsPrints(text);
    auto decoded = common::linuxfacts::decodeLinuxHostFacts(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(envelope(), linuxEnvelope(failedFacts(decoded.error().message()))) << text;
  }
}

TEST_F(OwnProbe, HealthyMachineCarriesTheProbesDocumentExactly) {
  // Widths at their limits, floats in both forms, null lists and records, escaped text, and every
  // kind of error entry.
  std::string doc = fixture("linuxfacts.json");
  ASSERT_FALSE(doc.empty());
  ASSERT_EQ(doc.back(), '\n');
  hostfactsPrints(doc);
  EXPECT_EQ(envelope(), linuxEnvelope(doc.substr(0, doc.size() - 1)));
}

TEST_F(OwnProbe, KeysOfAnyCaseAndUnknownKeys) {
  std::string doc = fixture("linuxfacts.json");
  std::string want = linuxEnvelope(doc.substr(0, doc.size() - 1));
  std::string odd = doc;
  for (auto [from, to] : {std::pair{"\"os\":{", "\"OS\":{"},
                          {"\"networkAdapters\":", "\"NETWORKADAPTERS\":"},
                          {"\"mtu\":1500", "\"MTU\":1500"},
                          {"\"addr\":\"fe80::1/64\"", "\"Addr\":\"fe80::1/64\""}}) {
    auto at = odd.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    odd.replace(at, std::string(from).size(), to);
  }
  odd.insert(1, "\"Unknown\":{\"nested\":[1,2,{\"x\":null}]},");
  hostfactsPrints(odd);
  EXPECT_EQ(envelope(), want);
}

TEST_F(OwnProbe, EachQuestionsArguments) {
  hostfacts(
      "d=$(dirname \"$0\")\n"
      "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/args\"\n"
      "cat > \"$d/stdin\"\n"
      "printf '{}\\n'");
  struct Case {
    const char* metric;
    int64_t intervalMs;
    std::vector<std::string> args;
  } cases[] = {
      {"Cpu", 1500, {"-m", "LNX_CPU_METRICS", "-d", "2"}},
      {"Cpu", 1000, {"-m", "LNX_CPU_METRICS", "-d", "1"}},
      {"Load", 1001, {"-m", "LNX_LOAD_METRICS", "-d", "2"}},
      {"Load", 0, {"-m", "LNX_LOAD_METRICS", "-d", "1"}},
      {"Cpu", -5, {"-m", "LNX_CPU_METRICS", "-d", "1"}},
      {"Cpu", 170000, {"-m", "LNX_CPU_METRICS", "-d", "170"}},
      {"Mem", 5000, {"-m", "LNX_MEM_METRICS"}},
      {"Disks", 0, {"-m", "LNX_LOGICAL_DISKS"}},
  };
  for (const Case& c : cases) {
    auto a = metric(c.metric, c.intervalMs);
    EXPECT_TRUE(a.ok) << c.metric;
    EXPECT_EQ(a.text, "{}\n") << c.metric;
    std::vector<std::string> want = {probe()};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(recordedArgs(), want) << c.metric << " " << c.intervalMs;
    EXPECT_EQ(bridgetest::readFile(dir_ / "stdin"), "");  // the null device
  }
  envelope();
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{probe(), "-i"}));
}

}  // namespace
