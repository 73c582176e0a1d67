#include "wmifacts/metrics/retrieve.h"

#include "wmifacts/metrics/queries.h"

namespace wmifacts {

namespace {

template <class T, class Step>
void runStep(WinStatus& st, std::optional<T>& section, const char* name, Step step) {
  auto r = step();
  if (r) section = std::move(r.value());
  else st.errors[name] = r.error().message();
}

}  // namespace

WinStatus RetrieveWindowsStatus(const Connect* c) {
  WinStatus st;
  runStep(st, st.os, "retrieveOsInfo", [c] { return RetrieveOsInfo(c); });
  runStep(st, st.bios, "retrieveBiosInfo", [c] { return retrieveBiosInfo(c); });
  runStep(st, st.computer, "retrieveComputerInfo", [c] { return retrieveComputerInfo(c); });
  runStep(st, st.processors, "retrieveProcInfo", [c] { return retrieveProcInfo(c); });
  runStep(st, st.shares, "retrieveShareInfo", [c] { return retrieveShareInfo(c); });
  runStep(st, st.logicalDisks, "RetrieveLogicalDisksInfo", [c] { return RetrieveLogicalDisksInfo(c); });
  runStep(st, st.diskDrives, "retrieveDiskDrivesInfo", [c] { return retrieveDiskDrivesInfo(c); });
  runStep(st, st.diskPartitions, "retrieveDiskPartitionsInfo", [c] { return retrieveDiskPartitionsInfo(c); });
  runStep(st, st.ethernetAdapters, "retrieveEthernetAdapters", [c] { return retrieveEthernetAdapters(c); });
  return st;
}

common::HostInfo hostInfoOf(WinStatus st) {
  common::HostInfo h;
  h.os = std::move(st.os);
  h.bios = std::move(st.bios);
  h.computer = std::move(st.computer);
  h.processors = std::move(st.processors);
  h.shares = std::move(st.shares);
  h.logicalDisks = std::move(st.logicalDisks);
  h.diskDrives = std::move(st.diskDrives);
  h.diskPartitions = std::move(st.diskPartitions);
  h.ethernetAdapters = std::move(st.ethernetAdapters);
  for (const auto& [step, text] : st.errors) h.errors.push_back(step + ": " + text);
  return h;
}

common::HostInfo RetrieveHostInfos(const std::string& addr, const std::string& user, const std::string& password) {
  Connect c{&addr, &user, &password};
  return hostInfoOf(RetrieveWindowsStatus(&c));
}

}  // namespace wmifacts
