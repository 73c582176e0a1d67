#include "common/hostinfo.h"

#include <type_traits>

#include "common/json.h"

namespace common {

std::string jsonKeyOf(std::string_view fieldName) {
  std::string key(fieldName);
  if (!key.empty() && key[0] >= 'A' && key[0] <= 'Z') key[0] = static_cast<char>(key[0] - 'A' + 'a');
  return key;
}

#define F(R, m) \
  Field<R> { #m, &R::m }

std::span<const Field<QueryOsResult>> QueryOsResult::fields() {
  using R = QueryOsResult;
  static const Field<R> f[] = {
      F(R, Caption),
      F(R, OSLanguage),
      F(R, CSName),
      F(R, CSDVersion),
      F(R, InstallDate),
      F(R, LastBootUpTime),
      F(R, LocalDateTime),
      F(R, TotalVirtualMemorySize),
      F(R, TotalVisibleMemorySize),
      F(R, FreePhysicalMemory),
      F(R, FreeSpaceInPagingFiles),
      F(R, FreeVirtualMemory),
      F(R, WindowsDirectory),
      F(R, RegisteredUser),
      F(R, SerialNumber),
  };
  return f;
}

std::span<const Field<QueryBiosResult>> QueryBiosResult::fields() {
  using R = QueryBiosResult;
  static const Field<R> f[] = {F(R, Manufacturer), F(R, SMBIOSBIOSVersion)};
  return f;
}

std::span<const Field<QueryComputerResult>> QueryComputerResult::fields() {
  using R = QueryComputerResult;
  static const Field<R> f[] = {F(R, DomainRole), F(R, Domain),     F(R, Manufacturer),
                               F(R, Model),      F(R, SystemType), F(R, UserName)};
  return f;
}

std::span<const Field<QueryProcessorResult>> QueryProcessorResult::fields() {
  using R = QueryProcessorResult;
  static const Field<R> f[] = {F(R, Manufacturer), F(R, Name), F(R, CurrentClockSpeed), F(R, NumberOfCores),
                               F(R, NumberOfLogicalProcessors)};
  return f;
}

std::span<const Field<QueryShareResult>> QueryShareResult::fields() {
  using R = QueryShareResult;
  static const Field<R> f[] = {F(R, Caption), F(R, Name), F(R, Path)};
  return f;
}

std::span<const Field<QueryLogicalDiskResult>> QueryLogicalDiskResult::fields() {
  using R = QueryLogicalDiskResult;
  static const Field<R> f[] = {F(R, Description), F(R, FileSystem), F(R, FreeSpace), F(R, Name), F(R, Size)};
  return f;
}

std::span<const Field<QueryDiskDriveResult>> QueryDiskDriveResult::fields() {
  using R = QueryDiskDriveResult;
  static const Field<R> f[] = {F(R, Caption),    F(R, Description), F(R, InterfaceType), F(R, Name),
                               F(R, Partitions), F(R, Size),        F(R, Status)};
  return f;
}

std::span<const Field<QueryDiskPartitionsResult>> QueryDiskPartitionsResult::fields() {
  using R = QueryDiskPartitionsResult;
  static const Field<R> f[] = {F(R, Caption), F(R, Description), F(R, Size)};
  return f;
}

#undef F

namespace {

template <class R>
void writeRecord(json::Writer& w, const R& r) {
  w.beginObject();
  for (const auto& f : R::fields()) {
    w.key(jsonKeyOf(f.name));
    std::visit(
        [&](auto member) {
          const auto& v = r.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            w.str(v);
          } else if constexpr (std::is_same_v<V, DateTime>) {
            w.str(formatRfc3339(v));
          } else if constexpr (std::is_same_v<V, TextList>) {
            w.strings(v);
          } else {
            w.u64(v);
          }
        },
        f.member);
  }
  w.endObject();
}

template <class R>
void writeOptional(json::Writer& w, std::string_view key, const std::optional<R>& r) {
  w.key(key);
  if (r) writeRecord(w, *r);
  else w.null();
}

template <class T, class Each>
void writeList(json::Writer& w, std::string_view key, const std::optional<std::vector<T>>& list, Each each) {
  w.key(key);
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& x : *list) each(x);
  w.endArray();
}

void writeOptText(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.str(*v);
  else w.null();
}

void writeAdapter(json::Writer& w, const EthernetAdapter& a) {
  w.beginObject();
  w.field("adapterType", a.adapterType);
  w.field("description", a.description);
  w.field("mACAddress", a.mACAddress);
  w.field("manufacturer", a.manufacturer);
  w.field("timeOfLastReset", formatRfc3339(a.timeOfLastReset));
  w.key("ips").beginArray();
  for (const auto& ip : a.ips) {
    w.beginObject();
    w.field("isLoopback", ip.isLoopback);
    w.field("ipV6", ip.ipV6);
    w.field("ip", ip.ip);
    writeOptText(w, "netmask", ip.netmask);
    writeOptText(w, "cidr", ip.cidr);
    w.endObject();
  }
  w.endArray();
  w.field("dnsHostName", a.dnsHostName);
  w.field("dnsDomain", a.dnsDomain);
  w.endObject();
}

}  // namespace

std::string encodeHostInfo(const HostInfo& info) {
  json::Writer w;
  auto rec = [&w](const auto& r) { writeRecord(w, r); };
  w.beginObject();
  writeOptional(w, "os", info.os);
  writeOptional(w, "bios", info.bios);
  writeOptional(w, "computer", info.computer);
  writeList(w, "processors", info.processors, rec);
  writeList(w, "shares", info.shares, rec);
  writeList(w, "logicalDisks", info.logicalDisks, rec);
  writeList(w, "diskDrives", info.diskDrives, rec);
  writeList(w, "diskPartitions", info.diskPartitions, rec);
  writeList(w, "ethernetAdapters", info.ethernetAdapters, [&w](const EthernetAdapter& a) { writeAdapter(w, a); });
  w.key("networkProfiles").null();
  w.key("errors").beginArray();
  for (const auto& e : info.errors) w.str(e);
  w.endArray();
  w.endObject();
  return w.take();
}

}  // namespace common
