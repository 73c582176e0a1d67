#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

#include "common/text.h"
#include "hostfacts/sysinfo/cpu.h"
#include "hostfacts/sysinfo/roots.h"

namespace hostfacts::sysinfo {

namespace {

std::optional<CpuTimes> startReading;

// Names of the implementer codes of ARM's main ID register.
std::string armImplementer(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"0x41", "ARM"},       {"0x42", "Broadcom"},  {"0x43", "Cavium"},   {"0x44", "DEC"},    {"0x46", "Fujitsu"},
      {"0x48", "HiSilicon"}, {"0x49", "Infineon"},  {"0x4d", "Motorola"}, {"0x4e", "NVIDIA"}, {"0x50", "APM"},
      {"0x51", "Qualcomm"},  {"0x53", "Samsung"},   {"0x56", "Marvell"},  {"0x61", "Apple"},  {"0x66", "Faraday"},
      {"0x69", "Intel"},     {"0x6d", "Microsoft"}, {"0x70", "Phytium"},  {"0xc0", "Ampere"},
  };
  for (auto& [c, n] : names)
    if (c == code) return std::string(n);
  return std::string(code);
}

// Core names of ARM's own parts, for kernels whose cpuinfo has no "model name" on ARM.
std::string armPartName(std::string_view part) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"0xd03", "Cortex-A53"},  {"0xd04", "Cortex-A35"},  {"0xd05", "Cortex-A55"},  {"0xd07", "Cortex-A57"},
      {"0xd08", "Cortex-A72"},  {"0xd09", "Cortex-A73"},  {"0xd0a", "Cortex-A75"},  {"0xd0b", "Cortex-A76"},
      {"0xd0c", "Neoverse-N1"}, {"0xd0d", "Cortex-A77"},  {"0xd40", "Neoverse-V1"}, {"0xd41", "Cortex-A78"},
      {"0xd44", "Cortex-X1"},   {"0xd46", "Cortex-A510"}, {"0xd47", "Cortex-A710"}, {"0xd48", "Cortex-X2"},
      {"0xd49", "Neoverse-N2"}, {"0xd4f", "Neoverse-V2"},
  };
  for (auto& [p, n] : names)
    if (p == part) return std::string(n);
  return "";
}

std::vector<std::string> splitFlags(std::string_view s) {
  auto separator = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(std::count(s.begin(), s.end(), ' ')) + 1);
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && !separator(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A processor's record while it is read. ARM kernels give the implementer and the part as codes.
struct CpuRecord {
  CpuInfo c;
  bool arm = false;
  std::string armPart;
  std::optional<common::Error> fault;  // a number that did not parse: it ends the listing

  void number(std::string_view text, int32_t& to) {
    auto n = common::parseInt(text, kTableNumbers);
    if (n) to = *n;
    else fault = n.error();
  }
};

// What each key of a record sets; the other keys are skipped.
using Setter = void (*)(CpuRecord&, std::string_view);
constexpr std::pair<std::string_view, Setter> kCpuKeys[] = {
    {"vendor_id", [](CpuRecord& r, std::string_view v) { r.c.vendorId = v; }},
    {"CPU implementer",
     [](CpuRecord& r, std::string_view v) {
       r.arm = true;
       r.c.vendorId = armImplementer(v);
     }},
    {"cpu family", [](CpuRecord& r, std::string_view v) { r.c.family = v; }},
    {"CPU architecture",
     [](CpuRecord& r, std::string_view v) {
       if (r.c.family.empty()) r.c.family = v;
     }},
    {"model", [](CpuRecord& r, std::string_view v) { r.c.model = v; }},
    {"CPU part",
     [](CpuRecord& r, std::string_view v) {
       r.c.model = v;
       r.armPart = v;
     }},
    {"stepping", [](CpuRecord& r, std::string_view v) { r.number(v, r.c.stepping); }},
    {"CPU revision", [](CpuRecord& r, std::string_view v) { r.number(v, r.c.stepping); }},
    {"revision", [](CpuRecord& r, std::string_view v) { r.number(v.substr(0, v.find('.')), r.c.stepping); }},
    {"physical id", [](CpuRecord& r, std::string_view v) { r.c.physicalId = v; }},
    {"core id", [](CpuRecord& r, std::string_view v) { r.c.coreId = v; }},
    {"model name", [](CpuRecord& r, std::string_view v) { r.c.modelName = v; }},
    // A clock that does not parse is left out, unlike the other numbers.
    {"cpu MHz",
     [](CpuRecord& r, std::string_view v) {
       if (auto mhz = common::parseFloat(v, kTableNumbers)) r.c.mhz = *mhz;
     }},
    {"cache size",
     [](CpuRecord& r, std::string_view v) {
       if (common::endsWith(v, " KB")) v.remove_suffix(3);
       r.number(v, r.c.cacheSize);
     }},
    {"flags", [](CpuRecord& r, std::string_view v) { r.c.flags = splitFlags(v); }},
    {"Features", [](CpuRecord& r, std::string_view v) { r.c.flags = splitFlags(v); }},
    {"microcode", [](CpuRecord& r, std::string_view v) { r.c.microcode = v; }},
};

// Ends a record: ARM kernels without a "model name" still name ARM's own cores by their part.
void finish(std::vector<CpuInfo>& records, CpuRecord r) {
  if (r.c.modelName.empty() && r.arm && r.c.vendorId == "ARM") r.c.modelName = armPartName(r.armPart);
  records.push_back(std::move(r.c));
}

// What sysfs knows of a processor: its core when cpuinfo has none, its nominal maximum clock.
void addSysfsFigures(CpuInfo& c) {
  std::string n = std::to_string(c.cpu);
  if (c.coreId.empty()) {
    auto id = readFirstLine(hostSys("devices/system/cpu/cpu" + n + "/topology/core_id"));
    if (id) c.coreId = *id;
  }
  // The nominal maximum beats "cpu MHz", which is only the clock of the moment.
  auto maxFreq = readFirstLine(hostSys("devices/system/cpu/cpu" + n + "/cpufreq/cpuinfo_max_freq"));
  if (maxFreq) {
    auto khz = common::parseFloat(*maxFreq, kTableNumbers);
    if (khz && *khz > 0) c.mhz = *khz / 1000.0;
  }
}

}  // namespace

std::optional<CpuTimes> parseCpuTimes(std::string_view stat) {
  auto f = fields(stat.substr(0, stat.find('\n')));
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  uint64_t v[8] = {};
  for (size_t i = 1; i < f.size() && i <= 8; ++i) {
    auto n = common::parseUint(f[i], kTableNumbers);
    if (!n) return std::nullopt;
    v[i - 1] = *n;
  }
  uint64_t sum = 0;
  for (uint64_t x : v)
    if (__builtin_add_overflow(sum, x, &sum)) return std::nullopt;
  return CpuTimes{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

std::optional<CpuTimes> readCpuTimes() {
  auto content = readFile(hostProc("stat"));
  if (!content) return std::nullopt;
  return parseCpuTimes(*content);
}

void takeStartReading() { startReading = readCpuTimes(); }

double busyBetween(const CpuTimes& first, const CpuTimes& second) {
  uint64_t b1 = first.busy(), b2 = second.busy();
  uint64_t t1 = first.total(), t2 = second.total();
  if (b2 <= b1) return 0;
  if (t2 <= t1) return 100;
  double p = 100.0 * static_cast<double>(b2 - b1) / static_cast<double>(t2 - t1);
  return std::clamp(p, 0.0, 100.0);
}

std::vector<double> busyPercent(std::chrono::nanoseconds interval) {
  std::optional<CpuTimes> first;
  if (interval.count() <= 0) {
    first = startReading;
  } else {
    first = readCpuTimes();
    std::this_thread::sleep_for(interval);
  }
  auto second = readCpuTimes();
  if (!first || !second) return {};
  return {busyBetween(*first, *second)};
}

CpuInfoList parseCpuInfo(std::string_view cpuinfo) {
  CpuInfoList out;
  std::vector<CpuInfo> records;
  std::optional<CpuRecord> cur;
  // The lines are read in place: a machine's cpuinfo has thousands.
  for (size_t at = 0; at < cpuinfo.size();) {
    size_t end = cpuinfo.find('\n', at);
    if (end == std::string_view::npos) end = cpuinfo.size();
    std::string_view line = cpuinfo.substr(at, end - at);
    at = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = common::trimSpace(line.substr(0, colon));
    std::string_view value = common::trimSpace(line.substr(colon + 1));
    if (key == "processor") {
      if (cur) finish(records, std::move(*cur));
      cur.emplace();
      cur->number(value, cur->c.cpu);
    } else if (cur) {
      for (const auto& [name, set] : kCpuKeys)
        if (name == key) set(*cur, value);
    }
    if (cur && cur->fault) {
      out.error = std::move(cur->fault);
      cur.reset();
      break;
    }
  }
  if (cur) finish(records, std::move(*cur));
  if (!records.empty()) out.records = std::move(records);
  return out;
}

CpuInfoList readCpuInfo() {
  auto content = readFile(hostProc("cpuinfo"));
  if (!content) return {std::nullopt, content.error()};
  CpuInfoList out = parseCpuInfo(*content);
  if (out.records)
    for (CpuInfo& c : *out.records) addSysfsFigures(c);
  return out;
}

}  // namespace hostfacts::sysinfo
