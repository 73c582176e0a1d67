// The probe configuration file: what it takes, and errors that name the module and the key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "velkor/remote/config.h"

namespace {

class ProbeConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/probe-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    write("pw", "Secret-1\r\n", 0600);
    write("ca.pem", "x", 0644);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string path(const std::string& n) const { return dir_ + "/" + n; }
  void write(const std::string& n, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path(n)) << text;
    chmod(path(n).c_str(), mode);
  }
  // A module with the keys given, after the required ones unless replaced.
  std::string module(const std::string& extra, bool required = true) const {
    std::string m = "modules:\n  windows:\n";
    if (required)
      m += "    user: 'CORP\\svc'\n    password_file: " + path("pw") +
           "\n    transport: 'https://{target}:5986'\n    allowed_targets: ['*.corp.example']\n";
    return m + extra;
  }
  std::string dir_;
};

TEST_F(ProbeConfigFile, TheKeysAsAUserWritesThem) {
  write("c.yml", module("    ca_file: " + path("ca.pem") + "\n    figures: [disks, load]\n    timeout: 1m30s\n"));
  auto c = velkor::remote::loadProbeConfig(path("c.yml"));
  ASSERT_TRUE(c) << c.error().message();
  const auto& m = c->modules.at("windows");
  EXPECT_EQ(m.user, "CORP\\svc");
  EXPECT_EQ(m.password, "Secret-1");
  EXPECT_EQ(m.transport, "https://{target}:5986");
  EXPECT_EQ(m.caFile, path("ca.pem"));
  ASSERT_EQ(m.figures.size(), 2u);
  EXPECT_EQ(velkor::remote::figureName(*m.figures[1]), "load");
  EXPECT_EQ(m.timeout, std::chrono::seconds(90));

  write("d.yml", module(""));
  auto d = velkor::remote::loadProbeConfig(path("d.yml"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->modules.at("windows").timeout, std::chrono::seconds(10));
  std::vector<std::string> names;
  for (const auto* k : d->modules.at("windows").figures) names.emplace_back(velkor::remote::figureName(*k));
  EXPECT_EQ(names, (std::vector<std::string>{"disks", "cpu", "memory"}));
}

// The README's module, with this test's files in place of its paths.
TEST_F(ProbeConfigFile, TheReadmesModuleLoads) {
  std::ifstream in(README);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const size_t section = readme.find("## Monitoring Windows hosts without installing anything");
  ASSERT_NE(section, std::string::npos);
  const size_t start = readme.find("```yaml\nmodules:", section);
  ASSERT_NE(start, std::string::npos);
  const size_t body = start + std::string("```yaml\n").size();
  std::string yml = readme.substr(body, readme.find("```", body) - body);
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"/run/credentials/velkor.service/winrm", path("pw")},
        {"/etc/velkor/winrm-ca.pem", path("ca.pem")}}) {
    const size_t at = yml.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    yml.replace(at, from.size(), to);
  }
  write("readme.yml", yml);
  auto c = velkor::remote::loadProbeConfig(path("readme.yml"));
  ASSERT_TRUE(c) << c.error().message();
  const auto& m = c->modules.at("windows");
  EXPECT_EQ(m.user, "CORP\\svc-monitor");
  EXPECT_EQ(m.transport, "https://{target}:5986");
  EXPECT_TRUE(m.allowed.allows(*velkor::remote::parseTarget("fileserver.corp.example")));
  EXPECT_TRUE(m.allowed.allows(*velkor::remote::parseTarget("10.20.3.4")));
  EXPECT_FALSE(m.allowed.allows(*velkor::remote::parseTarget("corp.example")));
}

TEST_F(ProbeConfigFile, ErrorsNameTheModuleAndTheKey) {
  write("open", "pw\n", 0640);
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // after "probe config FILE: "
  } cases[] = {
      {"an unknown key", module("    passwd: x\n"), "module windows: passwd: unknown key"},
      {"an unknown top key", "jobs: {}\n", "jobs: unknown key"},
      {"no user",
       module("    password_file: " + path("pw") + "\n    transport: '{target}'\n    allowed_targets: [a]\n",
              false),
       "module windows: user: missing"},
      {"no allowed_targets",
       module("    user: u\n    password_file: " + path("pw") + "\n    transport: '{target}'\n", false),
       "module windows: allowed_targets: missing"},
      {"a bad duration", module("    timeout: 10\n"), "module windows: timeout: not a positive duration: 10"},
      {"an unknown figure", module("    figures: [disks, gpu]\n"),
       "module windows: figures: not one of disks, cpu, memory, load: gpu"},
      {"a bad range",
       module("    ca_file: " + path("ca.pem") + "\n")
           .replace(module("").find("['*.corp.example']"), 18, "['10.0.0.0/40']"),
       "module windows: allowed_targets: invalid CIDR address: 10.0.0.0/40"},
      {"no {target}", module("").replace(module("").find("https://{target}:5986"), 21, "https://host:5986"),
       "module windows: transport: no {target} in it"},
      {"a missing ca_file", module("    ca_file: " + path("none.pem") + "\n"),
       "module windows: ca_file: " + path("none.pem") + ": No such file or directory"},
      {"a password file others may read",
       module("").replace(module("").find(path("pw")), path("pw").size(), path("open")),
       "module windows: password_file: password file " + path("open") +
           " has mode 0640: a group or other permission bit is set (chmod 600 it)"},
      {"not YAML", "modules: [\n", ""},
  };
  for (const auto& c : cases) {
    write("c.yml", c.text);
    auto r = velkor::remote::loadProbeConfig(path("c.yml"));
    ASSERT_FALSE(r) << c.what;
    const std::string prefix = "probe config " + path("c.yml") + ": ";
    EXPECT_EQ(r.error().message().rfind(prefix + c.error, 0), 0u) << c.what << ": " << r.error().message();
  }
}

}  // namespace
