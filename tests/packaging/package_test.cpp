// The Debian package as an administrator gets it: unpacked into a throwaway root, its programs run
// from there, its unit checked by systemd's own tools and its maintainer scripts run against a fake
// systemctl.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "agent.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

fs::path makeTempDir(const std::string& tag) {
  std::string tmpl = (fs::temp_directory_path() / ("velkor-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// The one package the fixture test built.
fs::path builtPackage() {
  std::vector<fs::path> debs;
  for (auto& e : fs::directory_iterator(PKG_DIR)) {
    auto name = e.path().filename().string();
    if (name.rfind("velkor_", 0) == 0 && e.path().extension() == ".deb") debs.push_back(e.path());
  }
  if (debs.size() != 1) throw std::runtime_error("expected one velkor_*.deb in " + std::string(PKG_DIR));
  return debs.front();
}

// Key=value lines of a unit file, section by section ("Service.ExecStart"); later lines win.
std::map<std::string, std::string> unitKeys(const std::string& unit) {
  std::map<std::string, std::string> keys;
  std::string section;
  for (auto& l : lines(unit)) {
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l[0] == '[') {
      section = l.substr(1, l.find(']') - 1);
      continue;
    }
    auto eq = l.find('=');
    if (eq != std::string::npos) keys[section + "." + l.substr(0, eq)] = l.substr(eq + 1);
  }
  return keys;
}

class InstalledPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    deb_ = builtPackage();
    root_ = makeTempDir("root");
    auto r = testlib::run({"dpkg-deb", "-x", deb_.string(), root_.string()});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void TearDown() override {
    std::error_code ec;
    for (auto& d : scratch_) fs::remove_all(d, ec);
  }

  fs::path scratch(const std::string& tag) { return scratch_.emplace_back(makeTempDir(tag)); }

  static std::string field(const std::string& name) {
    auto r = testlib::run({"dpkg-deb", "-f", deb_.string(), name});
    EXPECT_EQ(r.code, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  static fs::path unitPath() { return root_ / "lib/systemd/system/velkor.service"; }

  // The installed unit with ExecStart's program moved into the throwaway root, so that systemd's
  // tools find the binary it names; `edit` may change the text further.
  fs::path rootedUnit(const std::function<std::string(std::string)>& edit = {}) {
    std::string unit = readFile(unitPath());
    const std::string from = "ExecStart=/usr/bin/velkor";
    auto at = unit.find(from);
    EXPECT_NE(at, std::string::npos) << unit;
    if (at != std::string::npos) unit.replace(at, from.size(), "ExecStart=" + (root_ / "usr/bin/velkor").string());
    if (edit) unit = edit(unit);
    auto p = scratch("unit") / "velkor.service";
    writeFile(p, unit);
    return p;
  }

  static inline fs::path deb_, root_;
  std::vector<fs::path> scratch_;
};

TEST_F(InstalledPackage, ControlFieldsAndDependenciesFromTheLinkedLibraries) {
  EXPECT_EQ(field("Package"), "velkor");
  auto arch = testlib::run({"dpkg", "--print-architecture"});
  ASSERT_EQ(arch.code, 0);
  EXPECT_EQ(field("Architecture") + "\n", arch.out);
  EXPECT_EQ(deb_.filename().string(), "velkor_" + field("Version") + "_" + field("Architecture") + ".deb");
  EXPECT_NE(field("Maintainer").find('<'), std::string::npos) << field("Maintainer");
  EXPECT_FALSE(field("Description").empty());
  // dpkg-shlibdeps names the packages of the shared libraries the programs are linked with.
  std::string depends = field("Depends");
  for (const char* lib :
       {"libc6 ", "libstdc++6 ", "libgrpc++1.51 ", "libprotobuf32 ", "libc-ares2 ", "libssl3 ", "ssl-cert"}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing from " << depends;
  }
}

TEST_F(InstalledPackage, InstallsOnThisSystemAsAptWouldInstallIt) {
  auto r = testlib::run({"apt-get", "install", "--simulate", "-o", "Debug::NoLocking=1", deb_.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Inst velkor "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("unmet dependencies"), std::string::npos) << r.out;
}

TEST_F(InstalledPackage, ShipsTheProgramsAndTheUnitAndNothingElse) {
  std::set<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_directory()) files.insert(it->path().lexically_relative(root_).string());
  }
  EXPECT_EQ(files,
            (std::set<std::string>{"lib/systemd/system/velkor.service", "usr/bin/hostfacts", "usr/bin/velkor",
                                   "usr/bin/velkorctl", "usr/lib/velkor/velkor", "usr/lib/velkor/wmifacts",
                                   "usr/lib/velkor/hostfacts", "usr/share/bash-completion/completions/velkorctl",
                                   "usr/share/doc/velkor/README.md"}));
  for (const char* exe :
       {"usr/lib/velkor/velkor", "usr/lib/velkor/wmifacts", "usr/lib/velkor/hostfacts", "usr/bin/velkorctl"}) {
    EXPECT_EQ(access((root_ / exe).c_str(), X_OK), 0) << exe;
  }
  // Relative links, so they hold under any root; the agent resolves its own to find its probes.
  for (const char* command : {"velkor", "hostfacts"}) {
    fs::path link = root_ / "usr/bin" / command;
    ASSERT_TRUE(fs::is_symlink(link)) << command;
    EXPECT_TRUE(fs::read_symlink(link).is_relative()) << fs::read_symlink(link);
    EXPECT_EQ(fs::canonical(link), fs::canonical(root_ / "usr/lib/velkor" / command));
  }
}

TEST_F(InstalledPackage, InstalledProgramsAnswer) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string usageEntry;  // expected in the usage listing on standard error; empty: a document on stdout
  };
  for (const Case& c : std::vector<Case>{
           {"usr/bin/velkor",
            {"-h"},
            "  -b string\n    \tgRPC bind address (default: 127.0.0.1) (default \"127.0.0.1\")\n"},
           {"usr/lib/velkor/wmifacts", {"-help"}, "  -m string\n"},
           {"usr/bin/hostfacts", {"-i"}, ""},
       }) {
    SCOPED_TRACE(c.program);
    std::string path = (root_ / c.program).string();
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testlib::run(argv);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    if (!c.usageEntry.empty()) {
      EXPECT_EQ(r.err.rfind("Usage of " + path + ":\n", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.usageEntry), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      continue;
    }
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    for (const char* key : {"os", "processors", "memory", "errors"}) EXPECT_TRUE(doc.contains(key)) << key;
    EXPECT_TRUE(doc["os"].is_object()) << r.out;
  }
  auto help = testlib::run({(root_ / "usr/bin/velkorctl").string(), "--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_NE(help.out.find("Usage: velkorctl [OPTIONS] SUBCOMMAND"), std::string::npos) << help.out;
}

TEST_F(InstalledPackage, CompletionOffersTheClientsCommands) {
  const std::string completion = (root_ / "usr/share/bash-completion/completions/velkorctl").string();
  auto r = testlib::run({"bash", "-c",
                         ("_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; "
                          "words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; }; . \"$1\"; "
                          "COMP_WORDS=(velkorctl he); COMP_CWORD=1; _velkorctl; echo \"${COMPREPLY[*]}\"; "
                          "COMP_WORDS=(velkorctl -o n); COMP_CWORD=2; _velkorctl; echo \"${COMPREPLY[*]}\""),
                         "bash", completion});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "health\nndjson\n");
}

// A Windows host's processor, or (all three connection values empty) this machine's by the Windows
// probe.
grpc::Status winCpu(const testlib::Agent& agent) {
  server::WinHostMetricsArgs req;
  req.set_metric_type(server::WIN_CPU_METRICS);
  server::JsonResult rsp;
  auto ctx = testlib::deadline(30);
  return agent.stub()->GetWinHostMetrics(ctx.get(), req, &rsp);
}

TEST_F(InstalledPackage, AgentStartedThroughTheLinkRunsTheProbesBesideIt) {
  testlib::Agent agent({}, (root_ / "usr/bin/velkor").string());
  auto st = agent.status();
  EXPECT_TRUE(st.healthy());
  // This system's Windows probe answers every WMI question with its own error: proof that it ran.
  EXPECT_EQ(winCpu(agent).error_message(), "error collecting metrics: WMI is not available on this system");
  // The agent's own host, by its Linux probe: the inventory in its place and a memory figure.
  auto env = nlohmann::json::parse(agent.agentInfo(), nullptr, false);
  ASSERT_TRUE(env.is_object());
  EXPECT_TRUE(env["WinStatus"].is_null());
  EXPECT_TRUE(env["OsxStatus"].is_null());
  ASSERT_TRUE(env["LinuxStatus"].is_object()) << env.dump();
  EXPECT_TRUE(env["LinuxStatus"]["os"].is_object()) << env.dump();
  EXPECT_TRUE(env["LinuxStatus"]["networkAdapters"].is_array()) << env.dump();
  std::string json;
  auto s = agent.agentMetrics(server::LNX_MEM_METRICS, 0, &json);
  ASSERT_TRUE(s.ok()) << s.error_message();
  auto mem = nlohmann::json::parse(json, nullptr, false);
  ASSERT_TRUE(mem.is_object()) << json;
  EXPECT_GT(mem["totalMemorySize"].get<uint64_t>(), 0u) << json;
  EXPECT_EQ(agent.interrupt(), 0);

  // The same agent without its probes beside it.
  auto alone = scratch("alone") / "velkor";
  fs::copy_file(root_ / "usr/lib/velkor/velkor", alone);
  testlib::Agent lonely({}, alone.string());
  EXPECT_EQ(winCpu(lonely).error_message(), "wmi query timeout");
  s = lonely.agentMetrics(server::LNX_MEM_METRICS, 0, &json);
  EXPECT_EQ(s.error_message(), "the probe " + (alone.parent_path() / "hostfacts").string() +
                                   " is missing (it belongs beside the agent)");
}

TEST_F(InstalledPackage, UnitVerifies) {
  struct Case {
    std::string what;
    std::function<std::string(std::string)> edit;
    bool clean;
  };
  auto replace = [](std::string from, std::string to) {
    return [from, to](std::string u) {
      auto at = u.find(from);
      if (at != std::string::npos) u.replace(at, from.size(), to);
      return u;
    };
  };
  for (const Case& c : std::vector<Case>{
           {"as shipped", {}, true},
           // The checks below must be able to fail: a binary that is not there, a misspelt key.
           {"missing binary", replace("bin/velkor ", "bin/no-such-velkor "), false},
           {"misspelt key", replace("DynamicUser=", "DynamicUsr="), false},
       }) {
    SCOPED_TRACE(c.what);
    auto unit = rootedUnit(c.edit);
    auto r = testlib::run({"systemd-analyze", "verify", "--man=no", unit.string()});
    // verify only warns about unknown keys; any word about this unit is a fault.
    bool clean = r.code == 0 && (r.out + r.err).find("velkor.service") == std::string::npos;
    EXPECT_EQ(clean, c.clean) << "exit " << r.code << "\n" << r.out << r.err;
  }
}

TEST_F(InstalledPackage, UnitIsHardenedAndOffTheNetworkByDefault) {
  auto keys = unitKeys(readFile(unitPath()));
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"Service.DynamicUser", "yes"},
           {"Service.NoNewPrivileges", "yes"},
           {"Service.ProtectSystem", "strict"},
           {"Service.ProtectHome", "yes"},
           {"Service.PrivateTmp", "yes"},
           // Netlink for the Linux probe's interface listing.
           {"Service.RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX AF_NETLINK"},
           // The Linux probe sees the device tree's names, but no device node opens.
           {"Service.PrivateDevices", "no"},
           {"Service.DevicePolicy", "closed"},
           {"Service.ReadOnlyPaths", "/dev"},
           {"Service.CapabilityBoundingSet", ""},
           // The group that may read keys in /etc/ssl/private.
           {"Service.SupplementaryGroups", "ssl-cert"},
       }) {
    ASSERT_TRUE(keys.count(key)) << key;
    EXPECT_EQ(keys[key], value) << key;
  }
  // systemd's default stop signal, SIGTERM, is the agent's orderly stop.
  EXPECT_EQ(keys.count("Service.KillSignal"), 0u) << keys["Service.KillSignal"];
  // systemd's own rating of the sandbox, 0 (locked down) to 100 (none); a bare unit rates 96.
  auto unit = rootedUnit();
  auto r = testlib::run({"systemd-analyze", "security", "--offline=yes", "--threshold=25", unit.string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;

  // The command line is the whole configuration: loopback only, on the default port.
  auto exec = words(keys["Service.ExecStart"]);
  ASSERT_FALSE(exec.empty());
  EXPECT_EQ(exec[0], "/usr/bin/velkor");
  EXPECT_EQ(std::vector<std::string>(exec.begin() + 1, exec.end()),
            (std::vector<std::string>{"-p", "50051", "-b", "127.0.0.1"}));
  // The installed agent takes those options: parsing them and then -h ends in the usage listing.
  exec[0] = (root_ / "usr/bin/velkor").string();
  exec.push_back("-h");
  auto h = testlib::run(exec);
  EXPECT_EQ(h.code, 0) << h.err;
  EXPECT_EQ(h.err.rfind("Usage of ", 0), 0u) << h.err;
}

// The maintainer scripts, run with a fake systemctl that logs its arguments, as if systemd were
// running (a private /run holding /run/systemd/system) or not.
class MaintainerScripts : public InstalledPackage {
 protected:
  void SetUp() override {
    control_ = scratch("control");
    auto r = testlib::run({"dpkg-deb", "-e", deb_.string(), control_.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    fakeBin_ = scratch("bin");
    log_ = fakeBin_ / "systemctl.log";
    writeFile(fakeBin_ / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + log_.string() + "'\n", fs::perms::owner_all);
  }

  // The systemctl calls of one script run.
  std::string run(const std::string& script, const std::string& arg, bool systemdRunning) {
    std::error_code ec;
    fs::remove(log_, ec);
    std::string prep = systemdRunning ? "mount -t tmpfs none /run && mkdir -p /run/systemd/system && "
                                      : "mount -t tmpfs none /run && ";
    auto r = testlib::run(
        {"unshare", "-rm", "sh", "-c",
         prep + "PATH='" + fakeBin_.string() + "':$PATH exec '" + (control_ / script).string() + "' " + arg});
    EXPECT_EQ(r.code, 0) << script << " " << arg << ": " << r.out << r.err;
    return readFile(log_);
  }

  fs::path control_, fakeBin_, log_;
};

TEST_F(MaintainerScripts, ReloadAndStopButNeverEnableOrStart) {
  struct Case {
    std::string script, arg;
    bool systemd;
    std::string calls;
  };
  for (const Case& c : std::vector<Case>{
           {"postinst", "configure", true, "--system daemon-reload\n"},
           {"postinst", "configure", false, ""},
           {"prerm", "remove", true, "--system stop velkor.service\n"},
           {"prerm", "upgrade", true, ""},
           {"prerm", "remove", false, ""},
           {"postrm", "remove", true, "--system daemon-reload\n"},
           {"postrm", "purge", true, "--system daemon-reload\n"},
           {"postrm", "upgrade", true, ""},
       }) {
    EXPECT_EQ(run(c.script, c.arg, c.systemd), c.calls) << c.script << " " << c.arg << " systemd " << c.systemd;
  }
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat st {};
    ASSERT_EQ(stat((control_ / script).c_str(), &st), 0) << script;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
  }
}

}  // namespace
