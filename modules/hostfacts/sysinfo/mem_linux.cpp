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

// The record while it is read, with the figures that only go into its sums and estimate.
struct Meminfo : Memory {
  uint64_t cachedOnly = 0, activeFile = 0, inactiveFile = 0;
  bool haveAvailable = false, haveFileLru = false;
};

// Where each key's figure goes: bytes (the file says kB) but for the huge page counts. A key not
// here is read all the same, and fails the text when its figure does not fit.
struct Figure {
  std::string_view key;
  uint64_t Meminfo::*to;
  bool count = false;
  bool Meminfo::*seen = nullptr;
};
constexpr Figure kFigures[] = {
    {"MemTotal", &Meminfo::total},
    {"MemFree", &Meminfo::free},
    {"MemAvailable", &Meminfo::available, false, &Meminfo::haveAvailable},
    {"Buffers", &Meminfo::buffers},
    {"Cached", &Meminfo::cachedOnly},
    {"SwapCached", &Meminfo::swapcached},
    {"Active", &Meminfo::active},
    {"Inactive", &Meminfo::inactive},
    {"Active(file)", &Meminfo::activeFile, false, &Meminfo::haveFileLru},
    {"Inactive(file)", &Meminfo::inactiveFile, false, &Meminfo::haveFileLru},
    {"Writeback", &Meminfo::writeback},
    {"WritebackTmp", &Meminfo::writebacktmp},
    {"Dirty", &Meminfo::dirty},
    {"Shmem", &Meminfo::shared},
    {"Slab", &Meminfo::slab},
    {"SReclaimable", &Meminfo::sreclaimable},
    {"SUnreclaim", &Meminfo::sunreclaim},
    {"PageTables", &Meminfo::pagetables},
    {"CommitLimit", &Meminfo::commitlimit},
    {"Committed_AS", &Meminfo::committedas},
    {"HighTotal", &Meminfo::hightotal},
    {"HighFree", &Meminfo::highfree},
    {"LowTotal", &Meminfo::lowtotal},
    {"LowFree", &Meminfo::lowfree},
    {"SwapTotal", &Meminfo::swaptotal},
    {"SwapFree", &Meminfo::swapfree},
    {"Mapped", &Meminfo::mapped},
    {"VmallocTotal", &Meminfo::vmalloctotal},
    {"VmallocUsed", &Meminfo::vmallocused},
    {"VmallocChunk", &Meminfo::vmallocchunk},
    {"HugePages_Total", &Meminfo::hugepagestotal, true},
    {"HugePages_Free", &Meminfo::hugepagesfree, true},
    {"Hugepagesize", &Meminfo::hugepagesize},
};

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
  Meminfo r;
  for (const std::string& line : common::split(meminfo, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = std::string_view(line).substr(0, colon);
    auto f = fields(std::string_view(line).substr(colon + 1));
    if (f.empty()) continue;
    auto n = common::parseUint(f[0], kTableNumbers);
    if (!n) return n.error();
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(*n, uint64_t{1024}, &bytes))
      return common::Error::number("ParseUint", f[0], "value out of range");
    for (const Figure& fig : kFigures) {
      if (fig.key != key) continue;
      r.*fig.to = fig.count ? *n : bytes;
      if (fig.seen) r.*fig.seen = true;
    }
  }
  // A sum that does not fit is refused like a figure that does not: a wrapped one reads as little.
  uint64_t fileLru = 0, notUsed = 0;
  if (__builtin_add_overflow(r.cachedOnly, r.sreclaimable, &r.cached) ||
      __builtin_add_overflow(r.activeFile, r.inactiveFile, &fileLru) ||
      __builtin_add_overflow(r.free, r.buffers, &notUsed) || __builtin_add_overflow(notUsed, r.cached, &notUsed)) {
    return common::Error::msg("memory figures of " + std::string(source) + " do not fit in 64 bits");
  }
  if (!r.haveAvailable)
    r.available = estimateAvailable(r.free, r.haveFileLru ? fileLru : r.cachedOnly, r.sreclaimable,
                                    lowWatermarks());
  // Containers that fake meminfo can report more free and cached memory than the total.
  r.used = r.total > notUsed ? r.total - notUsed : 0;
  r.usedPercent = r.total == 0 ? 0 : static_cast<double>(r.used) / static_cast<double>(r.total) * 100;
  return Memory(r);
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
