#pragma once
// Counts the connection attempts a test's namespace sends (SYNs without ACK on the output hook):
// per destination address, IPv4 and IPv6, and in total to any address but the agent's own
// (127.0.0.1, ::1: the test's gRPC and metrics connections). Needs the test's own network namespace.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "fake_hosts.h"
#include "process.h"

namespace testlib {

class SynCount {
 public:
  SynCount() {
    const std::string syn = "tcp flags syn / syn,ack";
    if (!sh("nft add table inet syns && "
            "nft add set inet syns to4 '{ type ipv4_addr; flags dynamic; counter; size 65535; }' && "
            "nft add set inet syns to6 '{ type ipv6_addr; flags dynamic; counter; size 65535; }' && "
            "nft add counter inet syns total && "
            "nft add chain inet syns out '{ type filter hook output priority -10; }' && "
            "nft add rule inet syns out meta nfproto ipv4 " +
            syn + " update @to4 '{ ip daddr }' && " + "nft add rule inet syns out meta nfproto ipv6 " + syn +
            " update @to6 '{ ip6 daddr }' && " + "nft add rule inet syns out ip daddr != 127.0.0.1 " + syn +
            " counter name total && " + "nft add rule inet syns out ip6 daddr != ::1 " + syn +
            " counter name total")) {
      throw std::runtime_error("nft: cannot count SYNs (run the test in its own network namespace)");
    }
  }
  ~SynCount() { sh("nft delete table inet syns"); }
  SynCount(const SynCount&) = delete;
  SynCount& operator=(const SynCount&) = delete;

  // Attempts per destination address seen so far.
  std::map<std::string, uint64_t> perAddress() const {
    std::map<std::string, uint64_t> out;
    for (const char* set : {"to4", "to6"}) {
      auto doc = list("set", set);
      for (const auto& item : doc["nftables"]) {
        if (!item.contains("set") || !item["set"].contains("elem")) continue;
        for (const auto& e : item["set"]["elem"]) {
          out[e["elem"]["val"].get<std::string>()] = e["elem"]["counter"]["packets"].get<uint64_t>();
        }
      }
    }
    return out;
  }
  // Attempts to any address so far.
  uint64_t total() const {
    auto doc = list("counter", "total");
    for (const auto& item : doc["nftables"]) {
      if (item.contains("counter")) return item["counter"]["packets"].get<uint64_t>();
    }
    throw std::runtime_error("nft: no counter");
  }

 private:
  static nlohmann::json list(const std::string& kind, const std::string& name) {
    auto r = run({"nft", "-j", "list", kind, "inet", "syns", name});
    if (r.code != 0) throw std::runtime_error("nft list " + kind + " " + name + ": " + r.err);
    return nlohmann::json::parse(r.out);
  }
};

}  // namespace testlib
