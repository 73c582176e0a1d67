// The readers of /proc, /sys and /etc of the Linux probe, each fed arbitrary file contents. The
// probe's roots (HOST_PROC, HOST_SYS, HOST_ETC, HOST_DEV) point into a temporary copy of a test
// fixture; the input replaces one file of it for one run of the readers of that file. Every
// reader gives a record or an error, and the inventory writer turns either into valid JSON.
//
// Input: one byte choosing the file (an index into kCases), then the file's content.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/json.h"
#include "hostfacts/linuxhostfacts.h"
#include "hostfacts/sysinfo/cpu.h"
#include "hostfacts/sysinfo/disk.h"
#include "hostfacts/sysinfo/host.h"
#include "hostfacts/sysinfo/mem.h"

namespace fs = std::filesystem;

namespace {

enum Readers : unsigned { kCpuTimes = 1, kCpuInfo = 2, kMemory = 4, kPartitions = 8, kHost = 16, kPlatform = 32 };

struct Case {
  const char* file;  // under the temporary root: proc/..., sys/..., etc/...
  unsigned readers;
  std::vector<const char*> hidden;  // files taken away for the run, so the readers reach this one
  std::vector<std::pair<const char*, const char*>> replaced = {};  // other files' contents for the run
};

const std::vector<Case> kCases = {
    {"proc/stat", kCpuTimes | kHost, {}},
    {"proc/cpuinfo", kCpuInfo | kHost, {}},
    {"proc/meminfo", kMemory, {}},
    // Without MemAvailable the reader estimates from the zones' watermarks.
    {"proc/zoneinfo", kMemory, {}, {{"proc/meminfo", "MemTotal: 1000 kB\nMemFree: 500 kB\nCached: 100 kB\n"}}},
    {"proc/1/mountinfo", kPartitions, {}},
    {"proc/filesystems", kPartitions, {}},
    {"proc/uptime", kHost, {}},
    {"etc/os-release", kPlatform, {}},
    {"etc/debian_version", kPlatform, {}},
    {"etc/lsb-release", kPlatform, {"etc/os-release"}},
    {"etc/redhat-release", kPlatform, {"etc/os-release", "etc/debian_version"}},
    {"etc/SuSE-release", kPlatform, {"etc/os-release", "etc/debian_version"}},
    {"etc/slackware-version", kPlatform, {"etc/os-release", "etc/debian_version"}},
    {"etc/machine-id", kHost, {"sys/class/dmi/id/product_uuid"}},
    {"sys/class/dmi/id/product_uuid", kHost, {}},
    {"proc/sys/kernel/random/boot_id", kHost, {"sys/class/dmi/id/product_uuid", "etc/machine-id"}},
    {"proc/1/environ", kHost, {}},
    {"proc/self/cgroup", kHost, {}},
    {"proc/self/status", kHost, {}},
    {"proc/modules", kHost, {}},
    {"proc/xen/capabilities", kHost, {}},
    {"sys/class/dmi/id/product_name", kHost, {}},
    {"sys/devices/system/clocksource/clocksource0/available_clocksource", kHost, {}},
    {"sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", kCpuInfo, {}},
    {"sys/devices/system/cpu/cpu1/topology/core_id", kCpuInfo, {}},
    {"proc/sys/kernel/hostname", kHost, {}},
};

fs::path root;

using fuzz::check;

void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::optional<std::string> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The outermost folder that writing p would create; empty when its folder exists.
fs::path missingFolder(const fs::path& p) {
  fs::path top;
  for (fs::path d = p.parent_path(); !d.empty() && d != root && !fs::exists(d); d = d.parent_path()) top = d;
  return top;
}

// Puts a file back as the fixture has it: its old content, or no file (nor the folders made for it).
void restore(const fs::path& p, const std::optional<std::string>& old, const fs::path& made) {
  if (old) write(p, *old);
  else fs::remove(p);
  if (!made.empty()) fs::remove_all(made);
}

void removeRoot() {
  std::error_code ec;
  fs::remove_all(root, ec);
}

void checkError(const common::Error& e) {
  check(!e.message().empty(), "an error has a message");
  check(nlohmann::json::accept(e.json()), "an error's fields are JSON");
}

// The inventory writer must take whatever the readers gave.
void checkDocument(const hostfacts::LinuxHostFacts& facts) {
  common::json::Writer w;
  hostfacts::writeJson(w, facts);
  check(w.ok(), "the inventory encodes");
  check(nlohmann::json::accept(w.text()), "the inventory is JSON");
  // The agent reads it back into the same records: nothing may be lost on the way. The same value,
  // not always the same text: invalid UTF-8 is written as \ufffd, and read back it is that
  // character, which the writer passes through like any other.
  auto back = common::linuxfacts::decodeLinuxHostFacts(w.text());
  check(back.ok(), "the inventory decodes");
  common::json::Writer again;
  common::linuxfacts::writeJson(again, *back);
  check(nlohmann::ordered_json::parse(again.text()) == nlohmann::ordered_json::parse(w.text()),
        "the inventory decodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_sysinfo.XXXXXX";
  check(mkdtemp(tmpl.data()) != nullptr, "a temporary root");
  root = tmpl;
  fs::copy(FIXTURE_ROOT, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  setenv("HOST_PROC", (root / "proc").c_str(), 1);
  setenv("HOST_SYS", (root / "sys").c_str(), 1);
  setenv("HOST_ETC", (root / "etc").c_str(), 1);
  setenv("HOST_DEV", (root / "dev").c_str(), 1);
  std::atexit(removeRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Case& c = kCases[data[0] % kCases.size()];
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);

  const fs::path target = root / c.file;
  const auto old = read(target);
  const fs::path made = missingFolder(target);
  std::vector<std::pair<fs::path, std::optional<std::string>>> saved;
  for (const char* h : c.hidden) {
    saved.emplace_back(root / h, read(root / h));
    fs::remove(root / h);
  }
  for (const auto& [file, text] : c.replaced) {
    saved.emplace_back(root / file, read(root / file));
    write(root / file, text);
  }
  write(target, content);

  hostfacts::LinuxHostFacts facts;
  if (c.readers & kCpuTimes) {
    if (auto t = hostfacts::sysinfo::readCpuTimes()) {
      const double p = hostfacts::sysinfo::busyBetween(hostfacts::sysinfo::CpuTimes{}, *t);
      check(p >= 0 && p <= 100, "a busy share is a percentage");
    }
  }
  if (c.readers & kCpuInfo) {
    auto cpus = hostfacts::sysinfo::readCpuInfo();
    if (cpus.error) checkError(*cpus.error);
    if (cpus.records) check(!cpus.records->empty(), "a processor list is null or holds records");
    facts.processors = cpus.records;
    if (cpus.error) facts.errors.push_back(*cpus.error);
  }
  if (c.readers & kMemory) {
    auto m = hostfacts::sysinfo::readMemory();
    if (m) {
      check(m->usedPercent >= 0 && m->usedPercent <= 100, "memory use is a percentage");
      facts.memory = *m;
    } else {
      checkError(m.error());
      facts.errors.push_back(m.error());
    }
  }
  if (c.readers & kPartitions) {
    auto parts = hostfacts::sysinfo::partitions();
    if (parts) facts.disks = *parts;
    else {
      checkError(parts.error());
      facts.errors.push_back(parts.error());
    }
  }
  if (c.readers & kHost) {
    auto h = hostfacts::sysinfo::readHost();
    if (h) facts.os = *h;
    else {
      checkError(h.error());
      facts.errors.push_back(h.error());
    }
  }
  // The platform reader never fails: what is fuzzed here is that it reads any os-release safely.
  if (c.readers & kPlatform) (void)hostfacts::sysinfo::readPlatform();
  checkDocument(facts);

  restore(target, old, made);
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) restore(it->first, it->second, {});
  return 0;
}
