// The local inventory and its envelope, against stub probes beside a copy of this program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge_child.h"
#include "common/hostinfo.h"
#include "common/json.h"
#include "probe_dir.h"

namespace {

namespace fs = std::filesystem;

std::string fixture(const char* name) {
  std::ifstream in(fs::path(BRIDGE_FIXTURES) / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string envelopeAround(const std::string& winStatus) {
  return "{\"WinStatus\":" + winStatus + ",\"LinuxStatus\":null,\"OsxStatus\":null}";
}

std::string failedInventory(const std::string& errorJson) {
  return "{\"os\":null,\"bios\":null,\"computer\":null,\"processors\":null,\"shares\":null,"
         "\"logicalDisks\":null,\"diskDrives\":null,\"diskPartitions\":null,"
         "\"ethernetAdapters\":null,\"networkProfiles\":null,\"errors\":[" +
         errorJson + "]}";
}

class LocalInventory : public bridgetest::ProbeDir {
 protected:
  std::string envelope() { return runChild({bridgetest::kLocalInventoryMode}); }
  void probePrints(const std::string& doc) {
    std::ofstream(dir_ / "doc", std::ios::binary) << doc;
    stub("cat \"$(dirname \"$0\")/doc\"");
  }
};

TEST_F(LocalInventory, ProbeMissing) {
  EXPECT_EQ(envelope(), envelopeAround(failedInventory("\"wmi query timeout\"")));
}

TEST_F(LocalInventory, ProbeFailureMessage) {
  stub("printf 'json encode error: x <y>\\n'; exit 1");
  EXPECT_EQ(envelope(), envelopeAround(failedInventory("\"json encode error: x \\u003cy\\u003e\"")));
}

TEST_F(LocalInventory, ProbePrintsTextThatIsNotJson) {
  probePrints("not json at all\n");
  auto decoded = common::decodeHostInfo("not json at all\n");
  ASSERT_FALSE(decoded.ok());
  std::string message;
  common::json::appendString(message, decoded.error().message());
  EXPECT_EQ(envelope(), envelopeAround(failedInventory(message)));
}

TEST_F(LocalInventory, HealthyMachineCarriesTheProbesDocumentExactly) {
  // Big sizes (beyond 32 bits), times with their own offsets and fractions, escaped text.
  std::string doc = fixture("hostinfo.json");
  ASSERT_FALSE(doc.empty());
  ASSERT_EQ(doc.back(), '\n');
  probePrints(doc);
  EXPECT_EQ(envelope(), envelopeAround(doc.substr(0, doc.size() - 1)));
}

TEST_F(LocalInventory, KeysOfAnyCaseAndUnknownKeys) {
  std::string doc = fixture("hostinfo.json");
  std::string want = envelopeAround(doc.substr(0, doc.size() - 1));
  std::string odd = doc;
  for (auto [from, to] : {std::pair{"\"os\":", "\"OS\":"},
                          {"\"diskDrives\":", "\"DISKDRIVES\":"},
                          {"\"size\":2000396321280", "\"Size\":2000396321280"}}) {
    auto at = odd.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    odd.replace(at, std::string(from).size(), to);
  }
  odd.insert(1, "\"Unknown\":{\"nested\":[1,2,{\"x\":null}]},");
  probePrints(odd);
  EXPECT_EQ(envelope(), want);
}

}  // namespace
