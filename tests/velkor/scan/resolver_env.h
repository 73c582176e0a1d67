#pragma once
// The resolver's view for one test: its own /etc/hosts and /etc/resolv.conf bind-mounted in the
// test's mount namespace (see netns.sh) and, when asked, a dnsmasq serving on 127.0.0.1:53.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_hosts.h"

extern char** environ;

namespace scantest {

class ResolverEnv {
 public:
  ResolverEnv(const std::string& hosts, const std::string& resolvConf) {
    char tmpl[] = "/tmp/scan-resolver-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    write("hosts", hosts);
    setResolvConf(resolvConf);
    if (mount(path("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount(path("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("bind mount (run the test in its own mount namespace)");
    }
  }
  ~ResolverEnv() {
    if (dnsmasq_ > 0) {
      kill(dnsmasq_, SIGTERM);
      waitpid(dnsmasq_, nullptr, 0);
    }
    umount("/etc/resolv.conf");
    umount("/etc/hosts");
    testlib::sh("rm -rf " + dir_);
  }
  ResolverEnv(const ResolverEnv&) = delete;
  ResolverEnv& operator=(const ResolverEnv&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
  // Rewritten in place: the resolver reads it again at every lookup.
  void setResolvConf(const std::string& text) const { write("resolv.conf", text); }

  // Starts dnsmasq on 127.0.0.1:53 with the extra options (--ptr-record=..., --addn-hosts=...).
  void startDns(const std::vector<std::string>& options) {
    std::vector<std::string> args = {DNSMASQ,
                                     "--no-daemon",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--conf-file=/dev/null",
                                     "--port=53",
                                     "--bind-interfaces",
                                     "--listen-address=127.0.0.1"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&dnsmasq_, DNSMASQ, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start dnsmasq");
    if (!testlib::sh("for i in $(seq 100); do ss -lun | grep -q '127.0.0.1:53 ' && exit 0; sleep 0.05; "
                     "done; exit 1")) {
      throw std::runtime_error("dnsmasq does not listen");
    }
  }

 private:
  std::string dir_;
  pid_t dnsmasq_ = -1;
};

}  // namespace scantest
