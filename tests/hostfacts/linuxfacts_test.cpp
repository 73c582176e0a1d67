// The Linux inventory's decoder, which the agent reads the probe's document with.
#include <gtest/gtest.h>

#include "common/linuxfacts.h"
#include "hostfacts/linuxhostfacts.h"

namespace {

TEST(LinuxFactsDecoder, ThisMachinesInventoryComesBackTheSame) {
  common::json::Writer w;
  common::linuxfacts::writeJson(w, hostfacts::retrieveLinuxHostFacts());
  ASSERT_TRUE(w.ok()) << w.error();
  const std::string doc = w.take();
  auto back = common::linuxfacts::decodeLinuxHostFacts(doc);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_TRUE(back->os.has_value());
  ASSERT_TRUE(back->networkAdapters.has_value());
  EXPECT_FALSE(back->networkAdapters->empty());
  common::json::Writer again;
  common::linuxfacts::writeJson(again, *back);
  EXPECT_EQ(again.take(), doc);
}

TEST(LinuxFactsDecoder, WrongTypesAndWidthsName) {
  struct Case {
    const char* doc;
    const char* message;
  } cases[] = {
      {R"({"processors":[{"cpu":2147483648}]})",
       R"(LinuxHostFacts: "processors[0].cpu": number 2147483648 overflows int32)"},
      {R"({"processors":[{"stepping":-2147483649}]})",
       R"(LinuxHostFacts: "processors[0].stepping": number -2147483649 overflows int32)"},
      {R"({"os":{"uptime":-1}})", R"(LinuxHostFacts: "os.uptime": number -1 is negative, expected uint64)"},
      {R"({"memory":{"total":1.5}})",
       R"(LinuxHostFacts: "memory.total": number 1.5 is not a whole number within uint64)"},
      {R"({"networkAdapters":[{"addrExt":[{"ipV6":"yes"}]}]})",
       R"(LinuxHostFacts: "networkAdapters[0].addrExt[0].ipV6": cannot read string as bool)"},
      {R"({"networkAdapters":[{"addrs":{}}]})",
       R"(LinuxHostFacts: "networkAdapters[0].addrs": cannot read object as list)"},
      {R"({"disks":[{"mountpoint":7}]})", R"(LinuxHostFacts: "disks[0].mountpoint": cannot read number as text)"},
      {"[]", "LinuxHostFacts: cannot read array as object"},
  };
  for (const Case& c : cases) {
    auto r = common::linuxfacts::decodeLinuxHostFacts(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().message(), c.message) << c.doc;
  }
}

}  // namespace
