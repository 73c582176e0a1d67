#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "common/text.h"
#include "hostfacts/sysinfo/host.h"
#include "hostfacts/sysinfo/roots.h"

namespace hostfacts::sysinfo {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool contains(const common::Result<std::string>& content, std::string_view what) {
  return content && content->find(what) != std::string::npos;
}

std::string firstLineOr(const std::string& path, std::string fallback) {
  auto line = readFirstLine(path);
  return line && !line->empty() ? *line : std::move(fallback);
}

// The KEY=value lines of a release file; none when it cannot be read.
KeyValues keyValues(const std::string& path) {
  auto content = readFile(path);
  return content ? parseKeyValues(*content) : KeyValues{};
}

// Distributions that predate os-release, by their own release file.
Platform fromReleaseFiles() {
  struct Candidate {
    const char* file;
    const char* platform;
  };
  static const Candidate rpmLike[] = {
      {"centos-release", "centos"},       {"fedora-release", "fedora"}, {"rocky-release", "rocky"},
      {"almalinux-release", "almalinux"}, {"oracle-release", "oracle"}, {"redhat-release", "redhat"},
      {"system-release", "amazon"},       {"gentoo-release", "gentoo"},
  };
  if (auto v = readFirstLine(hostEtc("debian_version"))) return {"debian", "", *v};
  for (const Candidate& c : rpmLike) {
    auto line = readFirstLine(hostEtc(c.file));
    if (line) return {c.platform, "", parseReleaseNumber(*line)};
  }
  if (auto v = readFirstLine(hostEtc("alpine-release"))) return {"alpine", "", *v};
  if (exists(hostEtc("arch-release"))) return {"arch", "", ""};
  if (auto line = readFirstLine(hostEtc("slackware-version")))
    return {"slackware", "", parseSlackwareVersion(*line)};
  if (auto text = readFile(hostEtc("SuSE-release"))) return parseSuseRelease(*text);
  return {};
}

std::string virtualization(std::string& role) {
  auto guest = [&](const char* system) {
    role = "guest";
    return std::string(system);
  };
  auto host = [&](const char* system) {
    role = "host";
    return std::string(system);
  };
  // Containers first: they are the nearest layer around the probe.
  auto environ1 = readFile(hostProc("1/environ"));
  if (contains(environ1, "container=lxc")) return guest("lxc");
  if (contains(environ1, "container=docker")) return guest("docker");
  auto cgroup = readFile(hostProc("self/cgroup"));
  if (contains(cgroup, "/docker/") || contains(cgroup, "docker-")) return guest("docker");
  if (contains(cgroup, "/lxc/")) return guest("lxc");
  if (contains(cgroup, "machine-rkt")) return guest("rkt");
  auto status = readFile(hostProc("self/status"));
  if (contains(status, "VxID:") || contains(status, "s_context:"))
    return contains(status, "VxID:\t0\n") || contains(status, "s_context:\t0\n") ? host("linux-vserver")
                                                                                 : guest("linux-vserver");
  if (exists(hostProc("bc"))) return host("openvz");
  if (exists(hostProc("vz"))) return guest("openvz");

  if (exists(hostProc("xen"))) {
    return contains(readFile(hostProc("xen/capabilities")), "control_d") ? host("xen") : guest("xen");
  }
  auto modules = readFile(hostProc("modules"));
  if (contains(modules, "kvm ") || contains(modules, "kvm_intel") || contains(modules, "kvm_amd"))
    return host("kvm");
  if (contains(modules, "vboxdrv")) return host("vbox");
  if (contains(modules, "vboxguest")) return guest("vbox");
  if (contains(modules, "vmw_balloon") || contains(modules, "vmw_vmci")) return guest("vmware");

  auto product = lower(firstLineOr(hostSys("class/dmi/id/product_name"), "") + " " +
                       firstLineOr(hostSys("class/dmi/id/sys_vendor"), ""));
  if (product.find("virtualbox") != std::string::npos) return guest("vbox");
  if (product.find("vmware") != std::string::npos) return guest("vmware");
  if (product.find("kvm") != std::string::npos || product.find("qemu") != std::string::npos) return guest("kvm");
  if (product.find("xen") != std::string::npos) return guest("xen");
  // A guest of a KVM hypervisor without firmware tables (microVMs) still gets its paravirtual clock.
  auto clocks = readFile(hostSys("devices/system/clocksource/clocksource0/available_clocksource"));
  if (contains(clocks, "kvm-clock")) return guest("kvm");
  if (contains(clocks, "xen")) return guest("xen");
  // Last, as the kernel takes a while to write cpuinfo on a machine with many processors.
  auto cpuinfo = readFile(hostProc("cpuinfo"));
  if (contains(cpuinfo, "QEMU Virtual CPU") || contains(cpuinfo, "Common KVM processor") ||
      contains(cpuinfo, "Common 32-bit KVM processor"))
    return guest("kvm");
  return "";
}

std::string hostId() {
  auto uuid = readFirstLine(hostSys("class/dmi/id/product_uuid"));
  if (uuid && !uuid->empty()) return lower(*uuid);
  auto machineId = readFirstLine(hostEtc("machine-id"));
  if (machineId) {
    if (std::string id = machineIdAsUuid(*machineId); !id.empty()) return id;
  }
  auto bootId = readFirstLine(hostProc("sys/kernel/random/boot_id"));
  if (bootId) return lower(*bootId);
  return "";
}

common::Result<uint64_t> uptime() {
  auto content = readFile(hostProc("uptime"));
  if (!content) return content.error();
  return parseUptime(*content);
}

common::Result<uint64_t> bootTime() {
  const std::string path = hostProc("stat");
  auto content = readFile(path);
  if (!content) return content.error();
  return parseBootTime(*content, path);
}

common::Result<uint64_t> processCount() {
  std::string path = hostProc();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return common::Error::path("open", path, errno);
  uint64_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
      ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

common::Result<uint64_t> parseUptime(std::string_view uptime) {
  const std::string_view line = firstLine(uptime);
  auto f = fields(line);
  auto secs = common::parseFloat(f.empty() ? line : f[0], kTableNumbers);
  if (!secs) return secs.error();
  if (*secs < 0) return 0;
  // A figure past the 64-bit range (only a fake tree writes one) would not convert.
  if (*secs >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(*secs);
}

common::Result<uint64_t> parseBootTime(std::string_view stat, std::string_view source) {
  for (const std::string& line : common::split(stat, "\n")) {
    auto f = fields(line);
    if (f.size() == 2 && f[0] == "btime") return common::parseUint(f[1], kTableNumbers);
  }
  return common::Error::msg("no btime line in " + std::string(source));
}

KeyValues parseKeyValues(std::string_view text) {
  KeyValues out;
  for (const std::string& line : common::split(text, "\n")) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = common::trimSpace(std::string_view(line).substr(0, eq));
    std::string_view v = common::trimSpace(std::string_view(line).substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    out.emplace(std::string(key), std::string(v));
  }
  return out;
}

std::string parseReleaseNumber(std::string_view line) {
  size_t at = line.find(" release ");
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + 9);
  return std::string(rest.substr(0, rest.find(' ')));
}

std::string parseSlackwareVersion(std::string_view line) {
  size_t sp = line.find(' ');
  return sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
}

Platform parseSuseRelease(std::string_view text) {
  Platform p{"suse", "", ""};
  const std::vector<std::string> lines = common::split(text, "\n");
  if (lower(lines[0]).find("opensuse") != std::string::npos) p.platform = "opensuse";
  for (const std::string& l : lines) {
    size_t eq = l.find('=');
    if (eq != std::string::npos && common::trimSpace(std::string_view(l).substr(0, eq)) == "VERSION")
      p.version = common::trimSpace(std::string_view(l).substr(eq + 1));
  }
  return p;
}

std::string machineIdAsUuid(std::string_view id) {
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return "";
  std::string m = lower(id);
  return m.substr(0, 8) + "-" + m.substr(8, 4) + "-" + m.substr(12, 4) + "-" + m.substr(16, 4) + "-" + m.substr(20);
}

std::string platformFamily(const std::string& platform) {
  static const std::map<std::string, std::string, std::less<>> families = {
      {"debian", "debian"},
      {"ubuntu", "debian"},
      {"linuxmint", "debian"},
      {"raspbian", "debian"},
      {"kali", "debian"},
      {"pop", "debian"},
      {"elementary", "debian"},
      {"devuan", "debian"},
      {"rhel", "rhel"},
      {"redhat", "rhel"},
      {"centos", "rhel"},
      {"rocky", "rhel"},
      {"almalinux", "rhel"},
      {"oracle", "rhel"},
      {"ol", "rhel"},
      {"scientific", "rhel"},
      {"amazon", "rhel"},
      {"amzn", "rhel"},
      {"cloudlinux", "rhel"},
      {"xenserver", "rhel"},
      {"fedora", "fedora"},
      {"suse", "suse"},
      {"opensuse", "suse"},
      {"opensuse-leap", "suse"},
      {"opensuse-tumbleweed", "suse"},
      {"sles", "suse"},
      {"sled", "suse"},
      {"gentoo", "gentoo"},
      {"arch", "arch"},
      {"archlinux", "arch"},
      {"manjaro", "arch"},
      {"endeavouros", "arch"},
      {"alpine", "alpine"},
      {"slackware", "slackware"},
      {"coreos", "coreos"},
      {"flatcar", "coreos"},
      {"exherbo", "exherbo"},
      {"nixos", "nixos"},
  };
  auto it = families.find(platform);
  return it == families.end() ? "" : it->second;
}

Platform readPlatform() {
  Platform p;
  auto osRelease = keyValues(hostEtc("os-release"));
  std::string idLike;
  if (auto it = osRelease.find("ID"); it != osRelease.end() && !it->second.empty()) {
    p.platform = lower(it->second);
    if (auto v = osRelease.find("VERSION_ID"); v != osRelease.end()) p.version = v->second;
    if (auto l = osRelease.find("ID_LIKE"); l != osRelease.end()) idLike = lower(l->second);
    // Debian's os-release names the major release only; debian_version has the point release.
    if (p.platform == "debian") {
      auto v = readFirstLine(hostEtc("debian_version"));
      if (v && !v->empty() && std::isdigit(static_cast<unsigned char>((*v)[0]))) p.version = *v;
    }
  } else {
    auto lsb = keyValues(hostEtc("lsb-release"));
    if (auto it = lsb.find("DISTRIB_ID"); it != lsb.end() && !it->second.empty()) {
      p.platform = lower(it->second);
      if (auto v = lsb.find("DISTRIB_RELEASE"); v != lsb.end()) p.version = v->second;
    } else {
      p = fromReleaseFiles();
    }
  }
  p.family = platformFamily(p.platform);
  if (p.family.empty()) {
    for (std::string_view like : fields(idLike)) {
      p.family = platformFamily(std::string(like));
      if (!p.family.empty()) break;
    }
  }
  return p;
}

common::Result<Host> readHost() {
  Host h;
  struct utsname uts {};
  ::uname(&uts);
  h.hostname = firstLineOr(hostProc("sys/kernel/hostname"), uts.nodename);
  auto up = uptime();
  if (!up) return up.error();
  h.uptime = *up;
  auto boot = bootTime();
  if (!boot) return boot.error();
  h.bootTime = *boot;
  auto procs = processCount();
  if (!procs) return procs.error();
  h.procs = *procs;
  Platform p = readPlatform();
  h.platform = p.platform;
  h.platformFamily = p.family;
  h.platformVersion = p.version;
  h.kernelVersion = firstLineOr(hostProc("sys/kernel/osrelease"), uts.release);
  h.kernelArch = uts.machine;
  h.virtualizationSystem = virtualization(h.virtualizationRole);
  h.hostid = hostId();
  return h;
}

}  // namespace hostfacts::sysinfo
