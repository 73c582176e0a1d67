// The bridge with the real probe beside the agent: the Linux build of wmifacts, and the Windows
// build run through wine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/hostinfo.h"
#include "probe_dir.h"

namespace {

namespace fs = std::filesystem;

class RealProbe : public bridgetest::ProbeDir {
 protected:
  void linuxProbe() { fs::copy_file(WMIFACTS_LINUX, dir_ / "wmifacts"); }
};

TEST_F(RealProbe, PasswordOnStandardInputIsTheProbesPassword) {
  linuxProbe();
  // With all three connection values the probe gets as far as WS-Management (a loopback port where
  // nothing listens); without the password it refuses the arguments. So the password arrived,
  // though it was in no argument.
  const std::string refused = "error collecting metrics: WS-Management 127.0.0.1:1: connection refused";
  auto full = ask("WIN_CPU_METRICS", "127.0.0.1:1", "DOMAIN\\user", "pass word \"x\"");
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.text, refused);
  // A password of one line end: the probe must still see a password, not an empty text.
  auto lineEnd = ask("WIN_CPU_METRICS", "127.0.0.1:1", "DOMAIN\\user", "\r");
  EXPECT_EQ(lineEnd.text, refused);
  auto noPwd = ask("WIN_CPU_METRICS", "127.0.0.1:1", "DOMAIN\\user", "");
  EXPECT_EQ(noPwd.text, "error collecting metrics: invalid connection arguments");
}

TEST_F(RealProbe, RemoteInventoryWithMissingCredentialsIsADocument) {
  linuxProbe();
  auto a = ask("WIN_RETRIEVE_HOST_INFO", "host", "", "");
  ASSERT_TRUE(a.ok);
  ASSERT_FALSE(a.text.empty());
  EXPECT_EQ(a.text.back(), '\n');
  auto info = common::decodeHostInfo(a.text);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->errors.size(), 9u);
  EXPECT_FALSE(info->os.has_value());
}

TEST_F(RealProbe, LocalInventoryUnderWineIsTheProbesDocumentInTheEnvelope) {
  fs::path exe = WMIFACTS_WINDOWS;
  ASSERT_TRUE(fs::exists(exe)) << exe << " is built by `make windows`";
  ::setenv("WINEPREFIX", BRIDGE_WINEPREFIX, 1);
  ::setenv("WINEDEBUG", "-all", 1);
  stub("exec wine '" + exe.string() + "' \"$@\"");
  std::string env = runChild({bridgetest::kLocalInventoryMode});
  const std::string head = "{\"WinStatus\":", tail = ",\"LinuxStatus\":null,\"OsxStatus\":null}";
  ASSERT_GT(env.size(), head.size() + tail.size()) << env;
  ASSERT_EQ(env.substr(0, head.size()), head) << env;
  ASSERT_EQ(env.substr(env.size() - tail.size()), tail) << env;
  std::string win = env.substr(head.size(), env.size() - head.size() - tail.size());
  auto info = common::decodeHostInfo(win);
  ASSERT_TRUE(info.ok()) << info.error().message();
  // Wine answers the computer query; a failed run would leave every section null.
  ASSERT_TRUE(info->computer.has_value()) << win;
  EXPECT_EQ(info->computer->Model, "Wine");
  EXPECT_EQ(common::encodeHostInfo(*info), win);
}

}  // namespace
