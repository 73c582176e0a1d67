#include "common/linuxfacts.h"

#include <type_traits>

namespace common::linuxfacts {

#define F(R, m) \
  Field<R> { #m, &R::m }

std::span<const Field<Host>> Host::fields() {
  using R = Host;
  static const Field<R> f[] = {
      F(R, hostname),
      F(R, uptime),
      F(R, bootTime),
      F(R, procs),
      F(R, os),
      F(R, platform),
      F(R, platformFamily),
      F(R, platformVersion),
      F(R, kernelVersion),
      F(R, kernelArch),
      F(R, virtualizationSystem),
      F(R, virtualizationRole),
      F(R, hostid),
  };
  return f;
}

std::span<const Field<CpuInfo>> CpuInfo::fields() {
  using R = CpuInfo;
  static const Field<R> f[] = {
      F(R, cpu),   F(R, vendorId),  F(R, family), F(R, model),     F(R, stepping), F(R, physicalId), F(R, coreId),
      F(R, cores), F(R, modelName), F(R, mhz),    F(R, cacheSize), F(R, flags),    F(R, microcode),
  };
  return f;
}

std::span<const Field<Partition>> Partition::fields() {
  using R = Partition;
  static const Field<R> f[] = {F(R, device), F(R, mountpoint), F(R, fstype), F(R, opts)};
  return f;
}

std::span<const Field<Usage>> Usage::fields() {
  using R = Usage;
  static const Field<R> f[] = {
      F(R, path),        F(R, fstype),      F(R, total),      F(R, free),       F(R, used),
      F(R, usedPercent), F(R, inodesTotal), F(R, inodesUsed), F(R, inodesFree), F(R, inodesUsedPercent),
  };
  return f;
}

std::span<const Field<Memory>> Memory::fields() {
  using R = Memory;
  static const Field<R> f[] = {
      F(R, total),       F(R, available),    F(R, used),           F(R, usedPercent),   F(R, free),
      F(R, active),      F(R, inactive),     F(R, wired),          F(R, laundry),       F(R, buffers),
      F(R, cached),      F(R, writeback),    F(R, dirty),          F(R, writebacktmp),  F(R, shared),
      F(R, slab),        F(R, sreclaimable), F(R, sunreclaim),     F(R, pagetables),    F(R, swapcached),
      F(R, commitlimit), F(R, committedas),  F(R, hightotal),      F(R, highfree),      F(R, lowtotal),
      F(R, lowfree),     F(R, swaptotal),    F(R, swapfree),       F(R, mapped),        F(R, vmalloctotal),
      F(R, vmallocused), F(R, vmallocchunk), F(R, hugepagestotal), F(R, hugepagesfree), F(R, hugepagesize),
  };
  return f;
}

std::span<const Field<Interface>> Interface::fields() {
  using R = Interface;
  static const Field<R> f[] = {F(R, index), F(R, mtu), F(R, name), F(R, hardwareaddr), F(R, flags)};
  return f;
}

std::span<const Field<NetAddrExt>> NetAddrExt::fields() {
  using R = NetAddrExt;
  static const Field<R> f[] = {F(R, isLoopback), F(R, ipV6), F(R, ip), F(R, netmask), F(R, cidr)};
  return f;
}

#undef F

namespace {

using json::Writer;

// The record's keys and values, without the braces around them.
template <class R>
void writeFields(Writer& w, const R& r) {
  for (const auto& f : R::fields()) {
    w.key(f.name);
    std::visit(
        [&](auto member) {
          const auto& v = r.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) w.str(v);
          else if constexpr (std::is_same_v<V, bool>) w.boolean(v);
          else if constexpr (std::is_same_v<V, int32_t>) w.i64(v);
          else if constexpr (std::is_same_v<V, uint64_t>) w.u64(v);
          else if constexpr (std::is_same_v<V, double>) w.f64(v);
          else if constexpr (std::is_same_v<V, TextList>) w.strings(v);
          else if (v) w.str(*v);
          else w.null();
        },
        f.member);
  }
}

template <class R>
void writeRecord(Writer& w, const R& r) {
  w.beginObject();
  writeFields(w, r);
  w.endObject();
}

void writeAdapter(Writer& w, const NetAdapter& a) {
  w.beginObject().key("addrExt").beginArray();
  for (const NetAddrExt& e : a.addrExt) writeRecord(w, e);
  w.endArray();
  writeFields(w, a.iface);
  w.key("addrs");
  if (a.iface.addrs) {
    w.beginArray();
    for (const std::string& s : *a.iface.addrs) w.beginObject().field("addr", s).endObject();
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
}

template <class T, class Each>
void writeList(Writer& w, std::string_view key, const std::optional<std::vector<T>>& list, Each each) {
  w.key(key);
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const T& item : *list) each(w, item);
  w.endArray();
}

template <class R>
void writeOptional(Writer& w, std::string_view key, const std::optional<R>& r) {
  w.key(key);
  if (r) writeRecord(w, *r);
  else w.null();
}

}  // namespace

void writeJson(Writer& w, const LinuxHostFacts& f) {
  auto rec = [](Writer& out, const auto& r) { writeRecord(out, r); };
  w.beginObject();
  writeOptional(w, "os", f.os);
  writeList(w, "processors", f.processors, rec);
  writeList(w, "disks", f.disks, rec);
  writeList(w, "disksUsage", f.disksUsage, rec);
  writeList(w, "networkAdapters", f.networkAdapters, writeAdapter);
  writeOptional(w, "memory", f.memory);
  w.key("errors").beginArray();
  for (const Error& e : f.errors) w.raw(e.json());
  w.endArray().endObject();
}

}  // namespace common::linuxfacts
