#include <algorithm>
#include <string>
#include <string_view>
#include <unistd.h>

#include "common/text.h"
#include "hostfacts/sysinfo/mem.h"
#include "hostfacts/sysinfo/roots.h"

namespace hostfacts::sysinfo {

namespace {

// The kernel's own estimate of available memory, for kernels older than MemAvailable: free
// memory, plus the page cache and the reclaimable slab less what reclaiming them would cost.
uint64_t estimateAvailable(uint64_t free, uint64_t pageCache, uint64_t reclaimable, uint64_t low) {
  uint64_t avail = free > low ? free - low : 0;
  avail += pageCache - std::min(pageCache / 2, low);
  avail += reclaimable - std::min(reclaimable / 2, low);
  return avail;
}

}  // namespace

uint64_t parseLowWatermarkPages(std::string_view zoneinfo) {
  uint64_t pages = 0;
  for (const std::string& line : common::split(zoneinfo, "\n")) {
    auto f = fields(line);
    if (f.size() == 2 && f[0] == "low") {
      auto n = common::parseUint(f[1], kTableNumbers);
      if (n) pages += *n;
    }
  }
  return pages;
}

common::Result<Memory> parseMemory(std::string_view meminfo, std::string_view source,
                                   const std::function<uint64_t()>& lowWatermarks) {
  Memory m;
  bool haveAvailable = false;
  bool haveFileLru = false;
  uint64_t activeFile = 0, inactiveFile = 0, cachedOnly = 0;
  for (const std::string& line : common::split(meminfo, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = std::string_view(line).substr(0, colon);
    auto f = fields(std::string_view(line).substr(colon + 1));
    if (f.empty()) continue;
    auto n = common::parseUint(f[0], kTableNumbers);
    if (!n) return n.error();
    uint64_t raw = *n;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(raw, uint64_t{1024}, &bytes))
      return common::Error::number("ParseUint", f[0], "value out of range");
    if (key == "MemTotal") m.total = bytes;
    else if (key == "MemFree") m.free = bytes;
    else if (key == "MemAvailable") {
      m.available = bytes;
      haveAvailable = true;
    } else if (key == "Buffers") m.buffers = bytes;
    else if (key == "Cached") cachedOnly = bytes;
    else if (key == "SwapCached") m.swapcached = bytes;
    else if (key == "Active") m.active = bytes;
    else if (key == "Inactive") m.inactive = bytes;
    else if (key == "Active(file)") {
      activeFile = bytes;
      haveFileLru = true;
    } else if (key == "Inactive(file)") {
      inactiveFile = bytes;
      haveFileLru = true;
    } else if (key == "Writeback") m.writeback = bytes;
    else if (key == "WritebackTmp") m.writebacktmp = bytes;
    else if (key == "Dirty") m.dirty = bytes;
    else if (key == "Shmem") m.shared = bytes;
    else if (key == "Slab") m.slab = bytes;
    else if (key == "SReclaimable") m.sreclaimable = bytes;
    else if (key == "SUnreclaim") m.sunreclaim = bytes;
    else if (key == "PageTables") m.pagetables = bytes;
    else if (key == "CommitLimit") m.commitlimit = bytes;
    else if (key == "Committed_AS") m.committedas = bytes;
    else if (key == "HighTotal") m.hightotal = bytes;
    else if (key == "HighFree") m.highfree = bytes;
    else if (key == "LowTotal") m.lowtotal = bytes;
    else if (key == "LowFree") m.lowfree = bytes;
    else if (key == "SwapTotal") m.swaptotal = bytes;
    else if (key == "SwapFree") m.swapfree = bytes;
    else if (key == "Mapped") m.mapped = bytes;
    else if (key == "VmallocTotal") m.vmalloctotal = bytes;
    else if (key == "VmallocUsed") m.vmallocused = bytes;
    else if (key == "VmallocChunk") m.vmallocchunk = bytes;
    else if (key == "HugePages_Total") m.hugepagestotal = raw;
    else if (key == "HugePages_Free") m.hugepagesfree = raw;
    else if (key == "Hugepagesize") m.hugepagesize = bytes;
  }
  // A sum that does not fit is refused like a figure that does not: a wrapped one reads as little.
  uint64_t fileLru = 0, notUsed = 0;
  if (__builtin_add_overflow(cachedOnly, m.sreclaimable, &m.cached) ||
      __builtin_add_overflow(activeFile, inactiveFile, &fileLru) ||
      __builtin_add_overflow(m.free, m.buffers, &notUsed) || __builtin_add_overflow(notUsed, m.cached, &notUsed)) {
    return common::Error::msg("memory figures of " + std::string(source) + " do not fit in 64 bits");
  }
  if (!haveAvailable)
    m.available = estimateAvailable(m.free, haveFileLru ? fileLru : cachedOnly, m.sreclaimable, lowWatermarks());
  // Containers that fake meminfo can report more free and cached memory than the total.
  m.used = m.total > notUsed ? m.total - notUsed : 0;
  m.usedPercent = m.total == 0 ? 0 : static_cast<double>(m.used) / static_cast<double>(m.total) * 100;
  return m;
}

common::Result<Memory> readMemory() {
  const std::string path = hostProc("meminfo");
  auto content = readFile(path);
  if (!content) return content.error();
  return parseMemory(*content, path, [] {
    auto zoneinfo = readFile(hostProc("zoneinfo"));
    if (!zoneinfo) return uint64_t{0};
    long pageSize = ::sysconf(_SC_PAGESIZE);
    return parseLowWatermarkPages(*zoneinfo) * static_cast<uint64_t>(pageSize > 0 ? pageSize : 4096);
  });
}

}  // namespace hostfacts::sysinfo
