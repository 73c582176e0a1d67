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
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of(" ,\t", i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Ends a record: ARM kernels without a "model name" still name ARM's own cores by their part.
void finish(std::vector<CpuInfo>& records, CpuInfo c, bool arm, std::string_view armPart) {
  if (c.modelName.empty() && arm && c.vendorId == "ARM") c.modelName = armPartName(armPart);
  records.push_back(std::move(c));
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
  std::optional<CpuInfo> cur;
  bool arm = false;
  std::string armPart;
  auto fail = [&](common::Error e) {
    out.error = std::move(e);
    cur.reset();
  };
  for (const std::string& line : common::split(cpuinfo, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = common::trimSpace(std::string_view(line).substr(0, colon));
    std::string_view value = common::trimSpace(std::string_view(line).substr(colon + 1));
    if (key == "processor") {
      if (cur) finish(records, std::move(*cur), arm, armPart);
      auto n = common::parseInt(value, kTableNumbers);
      if (!n) {
        fail(n.error());
        break;
      }
      cur.emplace();
      cur->cpu = *n;
      arm = false;
      armPart.clear();
      continue;
    }
    if (!cur) continue;
    CpuInfo& c = *cur;
    if (key == "vendor_id") {
      c.vendorId = value;
    } else if (key == "CPU implementer") {
      arm = true;
      c.vendorId = armImplementer(value);
    } else if (key == "cpu family") {
      c.family = value;
    } else if (key == "CPU architecture") {
      if (c.family.empty()) c.family = value;
    } else if (key == "model" || key == "CPU part") {
      c.model = value;
      if (key == "CPU part") armPart = value;
    } else if (key == "stepping" || key == "CPU revision" || key == "revision") {
      std::string_view num = value;
      if (key == "revision") num = num.substr(0, num.find('.'));
      auto n = common::parseInt(num, kTableNumbers);
      if (!n) {
        fail(n.error());
        break;
      }
      c.stepping = *n;
    } else if (key == "physical id") {
      c.physicalId = value;
    } else if (key == "core id") {
      c.coreId = value;
    } else if (key == "model name") {
      c.modelName = value;
    } else if (key == "cpu MHz") {
      auto mhz = common::parseFloat(value, kTableNumbers);
      if (mhz) c.mhz = *mhz;
    } else if (key == "cache size") {
      std::string_view num = value;
      if (common::endsWith(num, " KB")) num.remove_suffix(3);
      auto n = common::parseInt(num, kTableNumbers);
      if (!n) {
        fail(n.error());
        break;
      }
      c.cacheSize = *n;
    } else if (key == "flags" || key == "Features") {
      c.flags = splitFlags(value);
    } else if (key == "microcode") {
      c.microcode = value;
    }
  }
  if (cur) finish(records, std::move(*cur), arm, armPart);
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
