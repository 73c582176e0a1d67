#pragma once
// The bridge looks for its probe beside its own executable, so each test copies this test program
// into a folder of its own, puts a stub "wmifacts" beside it and runs the copy in one of its child
// modes (bridge_child.h), which plays the agent's side and prints what it got.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_child.h"
#include "run_loop.h"
#include "velkor/platform/process.h"

namespace bridgetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Answer {
  bool ok = false;
  std::string text;
};

class ProbeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velkor-bridge-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto self = velkor::platform::ownExecutablePath();
    ASSERT_TRUE(self.ok());
    fs::copy_file(*self, dir_ / "agent");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stub of the Windows probe, or of the probe named.
  void stub(const std::string& body, fs::perms perms = fs::perms::owner_all, const std::string& name = "wmifacts") {
    std::ofstream(dir_ / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir_ / name, perms);
  }

  // Runs the copy of the agent's side in its child mode; the raw lines it printed.
  std::string runChild(std::vector<std::string> args) {
    velkor::platform::ProcessSpec s;
    s.program = (dir_ / "agent").string();
    args.insert(args.begin(), s.program);
    s.args = std::move(args);
    s.deadline = 60s;
    auto r = testlib::run(velkor::platform::runProcess(std::move(s)), 1);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }

  Answer ask(const std::string& name, const std::string& host, const std::string& user, const std::string& pwd,
             int deadlineMs = 0) {
    std::string out = runChild({bridgetest::kAskMode, name, host, user, pwd, std::to_string(deadlineMs)});
    auto nl = out.find('\n');
    if (nl == std::string::npos) {
      ADD_FAILURE() << "child printed: " << out;
      return {};
    }
    return Answer{out.substr(0, nl) == "ok", out.substr(nl + 1)};
  }

  std::vector<std::string> recordedArgs() {
    std::string raw = readFile(dir_ / "args");
    std::vector<std::string> args;
    size_t i = 0;
    for (size_t j; (j = raw.find('\0', i)) != std::string::npos; i = j + 1) args.push_back(raw.substr(i, j - i));
    return args;
  }

  fs::path dir_;
};

}  // namespace bridgetest
