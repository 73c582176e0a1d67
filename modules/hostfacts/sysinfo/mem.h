#pragma once
// The memory record of /proc/meminfo, in bytes.

#include <cstdint>

#include "common/error.h"

namespace hostfacts::sysinfo {

struct Memory {
  uint64_t total = 0, available = 0, used = 0;
  double usedPercent = 0;
  uint64_t free = 0, active = 0, inactive = 0, wired = 0, laundry = 0;
  uint64_t buffers = 0, cached = 0, writeback = 0, dirty = 0, writebacktmp = 0, shared = 0;
  uint64_t slab = 0, sreclaimable = 0, sunreclaim = 0, pagetables = 0, swapcached = 0;
  uint64_t commitlimit = 0, committedas = 0, hightotal = 0, highfree = 0, lowtotal = 0;
  uint64_t lowfree = 0, swaptotal = 0, swapfree = 0, mapped = 0, vmalloctotal = 0;
  uint64_t vmallocused = 0, vmallocchunk = 0, hugepagestotal = 0, hugepagesfree = 0;
  uint64_t hugepagesize = 0;
};

// One reading of /proc/meminfo. Fails when the file cannot be read or a figure does not parse.
common::Result<Memory> readMemory();

}  // namespace hostfacts::sysinfo
