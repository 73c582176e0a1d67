// The agent's own Linux host through a gRPC client: the real hostfacts beside the built agent, the
// agent pointed at a fixture tree as an agent in a container is, and stub probes beside a copy.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "agent.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kHostfacts = HOSTFACTS_BIN;

// The document in "LinuxStatus", as text; fails the test when the envelope has another shape.
std::string linuxStatus(const std::string& envelope) {
  const std::string head = "{\"WinStatus\":null,\"LinuxStatus\":", tail = ",\"OsxStatus\":null}";
  EXPECT_GT(envelope.size(), head.size() + tail.size()) << envelope;
  EXPECT_EQ(envelope.rfind(head, 0), 0u) << envelope;
  if (envelope.size() <= head.size() + tail.size() || envelope.rfind(head, 0) != 0) return "{}";
  EXPECT_EQ(envelope.substr(envelope.size() - tail.size()), tail) << envelope;
  return envelope.substr(head.size(), envelope.size() - head.size() - tail.size());
}

// The keys of an object, and of every object inside it, in the order written.
void keyOrder(const Json& j, const std::string& path, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      out.push_back(path + "." + k);
      keyOrder(v, path + "." + k, out);
    }
  } else if (j.is_array() && !j.empty()) {
    keyOrder(j[0], path + "[0]", out);
  }
}

uint64_t meminfoBytes(const std::string& name) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  while (in >> key) {
    if (key == name + ":") {
      in >> kb;
      return kb * 1024;
    }
    in.ignore(1 << 10, '\n');
  }
  ADD_FAILURE() << name << " not in /proc/meminfo";
  return 0;
}

TEST(OwnHost, InventoryIsTheProbesDocumentInTheLinuxPlace) {
  testlib::Agent agent;
  const std::string envelope = agent.agentInfo();
  auto direct = testlib::run({kHostfacts, "-i"});
  ASSERT_EQ(direct.code, 0) << direct.out;
  EXPECT_NE(envelope.back(), '\n');
  const Json got = Json::parse(linuxStatus(envelope)), want = Json::parse(direct.out);

  std::vector<std::string> gotKeys, wantKeys;
  keyOrder(got, "", gotKeys);
  keyOrder(want, "", wantKeys);
  EXPECT_EQ(gotKeys, wantKeys);
  ASSERT_TRUE(got["os"].is_object()) << envelope;
  for (const char* k : {"hostname", "os", "platform", "platformVersion", "kernelVersion", "kernelArch", "hostid"})
    EXPECT_EQ(got["os"][k], want["os"][k]) << k;
  ASSERT_TRUE(got["processors"].is_array());
  ASSERT_EQ(got["processors"].size(), want["processors"].size());
  for (size_t i = 0; i < got["processors"].size(); ++i)
    for (const char* k : {"cpu", "vendorId", "modelName", "flags"})
      EXPECT_EQ(got["processors"][i][k], want["processors"][i][k]) << i << " " << k;
  EXPECT_EQ(got["memory"]["total"], want["memory"]["total"]);
  EXPECT_EQ(agent.status().agent_host_info_req(), 0);
}

TEST(OwnHost, MemoryAndDisksAreThisMachines) {
  testlib::Agent agent;
  std::string json;
  auto s = agent.agentMetrics(server::LNX_MEM_METRICS, 0, &json);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(json.back(), '\n');
  const Json mem = Json::parse(json);
  std::vector<std::string> keys;
  for (const auto& [k, v] : mem.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"totalMemorySize", "freeMemorySize", "availableMemorySize",
                                            "swapMemorySize", "swapMemoryFreeSize"}));
  const uint64_t total = meminfoBytes("MemTotal");
  EXPECT_EQ(mem["totalMemorySize"].get<uint64_t>(), total);
  EXPECT_EQ(mem["swapMemorySize"].get<uint64_t>(), meminfoBytes("SwapTotal"));
  // The figures that move, within a few percent of the whole.
  const double slack = 0.05 * static_cast<double>(total);
  for (auto [key, line] : {std::pair{"freeMemorySize", "MemFree"}, {"availableMemorySize", "MemAvailable"}})
    EXPECT_NEAR(mem[key].get<double>(), static_cast<double>(meminfoBytes(line)), slack) << key;

  s = agent.agentMetrics(server::LNX_LOGICAL_DISKS, 0, &json);
  ASSERT_TRUE(s.ok()) << s.error_message();
  auto direct = testlib::run({kHostfacts, "-m", "LNX_LOGICAL_DISKS"});
  ASSERT_EQ(direct.code, 0);
  const Json got = Json::parse(json), want = Json::parse(direct.out);
  ASSERT_EQ(got["disks"].size(), want["disks"].size()) << json;
  for (size_t i = 0; i < got["disks"].size(); ++i) {
    EXPECT_EQ(got["disks"][i]["path"], want["disks"][i]["path"]);
    EXPECT_EQ(got["disks"][i]["size"], want["disks"][i]["size"]);
    // Free space moves as others write; by no more than a hundredth of the disk meanwhile.
    EXPECT_NEAR(got["disks"][i]["freeSpace"].get<double>(), want["disks"][i]["freeSpace"].get<double>(),
                0.01 * got["disks"][i]["size"].get<double>());
  }
  auto st = agent.status();
  EXPECT_EQ(st.agent_host_metrics_req(), 0);
}

TEST(OwnHost, TimedMetricsWaitTheirIntervalInWholeSeconds) {
  testlib::Agent agent;
  std::string json;
  auto t0 = std::chrono::steady_clock::now();
  auto s = agent.agentMetrics(server::LNX_CPU_METRICS, 1500, &json);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(s.ok()) << s.error_message();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(json, m, std::regex(R"(\{"percentProcessorTime":([0-9.]+)\}\n)"))) << json;
  EXPECT_LE(std::stod(m[1]), 100.0);
  // 1500 ms is measured as two whole seconds.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, testlib::bound(3500ms));

  // No interval: one second, not a comparison with the probe's own start.
  t0 = std::chrono::steady_clock::now();
  s = agent.agentMetrics(server::LNX_LOAD_METRICS, 0, &json);
  took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(std::regex_match(json, std::regex(R"(\{"cpuBound":(true|false),"load":([0-9]|[1-9][0-9]|100)\}\n)")))
      << json;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, testlib::bound(2500ms));
}

TEST(OwnHost, AnIntervalThatWouldMeetTheProbesDeadlineIsRefused) {
  testlib::Agent agent;
  std::string json;
  for (int type : {server::LNX_CPU_METRICS, server::LNX_LOAD_METRICS}) {
    auto s = agent.agentMetrics(type, 170001, &json);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(s.error_message().find("170000 ms"), std::string::npos) << s.error_message();
  }
  // The untimed metrics do not read the interval.
  auto s = agent.agentMetrics(server::LNX_MEM_METRICS, 999999, &json);
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(agent.status().agent_host_metrics_req(), 0);
}

TEST(OwnHost, AnAgentInAContainerReportsTheMountedHost) {
  const fs::path tree = fs::path(HOSTFACTS_FIXTURES) / "x86";
  std::map<std::string, std::string> env = {{"HOST_PROC", (tree / "proc").string()},
                                            {"HOST_SYS", (tree / "sys").string()},
                                            {"HOST_ETC", (tree / "etc").string()},
                                            {"HOST_DEV", (tree / "dev").string()}};
  testlib::Agent agent({}, testlib::velkorPath(), env);
  const Json doc = Json::parse(linuxStatus(agent.agentInfo()));
  EXPECT_EQ(doc["os"]["hostname"], "fixture-x86");
  EXPECT_EQ(doc["os"]["kernelVersion"], "5.10.0-21-amd64");
  EXPECT_EQ(doc["memory"]["total"], 8192000000u);
  std::string json;
  ASSERT_TRUE(agent.agentMetrics(server::LNX_MEM_METRICS, 0, &json).ok());
  EXPECT_EQ(json,
            "{\"totalMemorySize\":8192000000,\"freeMemorySize\":2048000000,\"availableMemorySize\":5120000000,"
            "\"swapMemorySize\":2048000000,\"swapMemoryFreeSize\":1536000000}\n");
}

TEST(OwnHost, StubProbesFailInWordsAnAdministratorCanActOn) {
  testlib::StubbedAgent stub("echo 'this is not json'\n", {}, {}, "hostfacts");
  auto& agent = stub.agent();
  const std::string probe = stub.dir() + "/hostfacts";
  auto oneError = [&](const std::string& envelope) {
    const Json doc = Json::parse(linuxStatus(envelope));
    for (const char* k : {"os", "processors", "disks", "disksUsage", "networkAdapters", "memory"})
      EXPECT_TRUE(doc[k].is_null()) << k;
    EXPECT_EQ(doc["errors"].size(), 1u) << envelope;
    return doc["errors"].size() == 1 && doc["errors"][0].is_string() ? doc["errors"][0].get<std::string>() : "";
  };

  EXPECT_EQ(oneError(agent.agentInfo()).rfind("invalid JSON: ", 0), 0u);
  fs::permissions(probe, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(oneError(agent.agentInfo()), "the probe " + probe + " is not executable");
  fs::remove(probe);
  EXPECT_EQ(oneError(agent.agentInfo()), "the probe " + probe + " is missing (it belongs beside the agent)");

  std::ofstream(probe) << "#!/bin/sh\nexit 4\n";
  fs::permissions(probe, fs::perms::owner_all);
  std::string json;
  auto s = agent.agentMetrics(server::LNX_MEM_METRICS, 0, &json);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "the probe " + probe + " ended with exit code 4 and printed nothing");

  auto st = agent.status();
  EXPECT_EQ(st.agent_host_info_req(), 0);
  EXPECT_EQ(st.agent_host_metrics_req(), 0);
}

}  // namespace
