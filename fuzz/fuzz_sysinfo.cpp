// The parsers of the Linux probe's /proc and /etc files, each fed an arbitrary text in place of its
// file. Every parser gives a record or an error, and the inventory writer turns either into valid
// JSON that the agent reads back unchanged. The readers around them only read files: nothing here
// touches the file system after the start.
//
// Input: one byte choosing the file (an index into kCases), then the file's text.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "check.h"
#include "common/json.h"
#include "hostfacts/linuxhostfacts.h"
#include "hostfacts/sysinfo/cpu.h"
#include "hostfacts/sysinfo/disk.h"
#include "hostfacts/sysinfo/host.h"
#include "hostfacts/sysinfo/mem.h"

namespace {

namespace sys = hostfacts::sysinfo;
using fuzz::check;

// The files of the probe that have a parser, in the order of the input's first byte.
enum Case : unsigned {
  kStat,         // proc/stat: the processors' counters and the boot time
  kCpuInfo,      // proc/cpuinfo
  kMemInfo,      // proc/meminfo
  kZoneInfo,     // proc/zoneinfo, for a meminfo without MemAvailable
  kMountInfo,    // proc/1/mountinfo
  kFilesystems,  // proc/filesystems
  kUptime,       // proc/uptime
  kKeyValues,    // etc/os-release, etc/lsb-release
  kReleaseLine,  // etc/redhat-release and the like, etc/slackware-version
  kSuseRelease,  // etc/SuSE-release
  kMachineId,    // etc/machine-id
  kCaseCount
};

// The texts a case pairs the input with: those of the test fixture.
std::string fixtureMountInfo, fixtureFilesystems;
constexpr std::string_view kMemInfoWithoutAvailable = "MemTotal: 1000 kB\nMemFree: 500 kB\nCached: 100 kB\n";

std::string readFixture(const char* rel) {
  std::ifstream in(std::string(FIXTURE_ROOT) + "/" + rel, std::ios::binary);
  check(static_cast<bool>(in), "the fixture's file opens");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void checkError(const common::Error& e) {
  check(!e.message().empty(), "an error has a message");
  check(nlohmann::json::accept(e.json()), "an error's fields are JSON");
}

// The inventory writer must take whatever the parsers gave.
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

void memory(std::string_view meminfo, std::string_view zoneinfo, hostfacts::LinuxHostFacts& facts) {
  bool asked = false;
  auto m = sys::parseMemory(meminfo, "meminfo", [&] {
    check(!asked, "the watermarks are asked for once");
    asked = true;
    return sys::parseLowWatermarkPages(zoneinfo) * 4096;
  });
  if (m) {
    check(m->usedPercent >= 0 && m->usedPercent <= 100, "memory use is a percentage");
    facts.memory = *m;
  } else {
    checkError(m.error());
    facts.errors.push_back(m.error());
  }
}

void mounts(std::string_view mountinfo, std::string_view filesystems, hostfacts::LinuxHostFacts& facts) {
  const auto types = sys::parseDeviceFsTypes(filesystems);
  check(!types.empty() && types.back() == "zfs", "zfs is always a device's type");
  auto parsed = sys::parseMountInfo(mountinfo, "mountinfo", types);
  if (!parsed) {
    checkError(parsed.error());
    facts.errors.push_back(parsed.error());
    return;
  }
  facts.disks.emplace();
  for (const sys::Mount& m : *parsed) facts.disks->push_back(m.partition);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtureMountInfo = readFixture("proc/1/mountinfo");
  fixtureFilesystems = readFixture("proc/filesystems");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned which = data[0] % kCaseCount;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  hostfacts::LinuxHostFacts facts;
  sys::Host host;
  switch (which) {
    case kStat: {
      if (auto t = sys::parseCpuTimes(text)) {
        const double p = sys::busyBetween(sys::CpuTimes{}, *t);
        check(p >= 0 && p <= 100, "a busy share is a percentage");
      }
      auto boot = sys::parseBootTime(text, "stat");
      if (boot) host.bootTime = *boot;
      else checkError(boot.error());
      break;
    }
    case kCpuInfo: {
      auto cpus = sys::parseCpuInfo(text);
      if (cpus.error) checkError(*cpus.error);
      if (cpus.records) check(!cpus.records->empty(), "a processor list is null or holds records");
      facts.processors = cpus.records;
      if (cpus.error) facts.errors.push_back(*cpus.error);
      break;
    }
    case kMemInfo: memory(text, "", facts); break;
    case kZoneInfo: memory(kMemInfoWithoutAvailable, text, facts); break;
    case kMountInfo: mounts(text, fixtureFilesystems, facts); break;
    case kFilesystems: mounts(fixtureMountInfo, text, facts); break;
    case kUptime: {
      auto up = sys::parseUptime(text);
      if (up) host.uptime = *up;
      else checkError(up.error());
      break;
    }
    case kKeyValues: {
      const sys::KeyValues kv = sys::parseKeyValues(text);
      if (auto it = kv.find("ID"); it != kv.end()) {
        host.platform = it->second;
        host.platformFamily = sys::platformFamily(it->second);
      }
      if (auto it = kv.find("VERSION_ID"); it != kv.end()) host.platformVersion = it->second;
      break;
    }
    case kReleaseLine:
      host.platformVersion = sys::parseReleaseNumber(text);
      host.kernelVersion = sys::parseSlackwareVersion(text);
      check(host.platformVersion.size() < text.size() || text.empty(), "a release number is part of its line");
      break;
    case kSuseRelease: {
      const sys::Platform p = sys::parseSuseRelease(text);
      check(p.platform == "suse" || p.platform == "opensuse", "a SuSE release is suse or opensuse");
      host.platform = p.platform;
      host.platformVersion = p.version;
      break;
    }
    case kMachineId: {
      host.hostid = sys::machineIdAsUuid(text);
      check(host.hostid.empty() || host.hostid.size() == 36, "a machine id becomes a UUID or nothing");
      break;
    }
  }
  facts.os = host;
  checkDocument(facts);
  return 0;
}
