// The inventory question answered by the Windows probe through real COM calls under wine. Wine's
// WMI lacks some classes and properties, so only the shape is checked. (The agent's own host is a
// Linux host here; the Windows inventory in the envelope is the bridge test's, under wine too.)

#include <gtest/gtest.h>

#include "agent.h"

namespace {

TEST(WineHostQuestions, InventoryOfThisMachineAsTheWindowsProbePrintsIt) {
  testlib::StubbedAgent stub(std::string("WINEPREFIX='") + WINE_PREFIX + "' WINEDEBUG=-all exec wine '" +
                             WMIFACTS_EXE + "' \"$@\"\n");
  auto& agent = stub.agent();
  server::JsonResult first, second;
  auto ctx = testlib::deadline(120);
  auto s = agent.stub()->GetWinHostInfo(ctx.get(), {}, &first);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ctx = testlib::deadline(120);
  s = agent.stub()->GetWinHostInfo(ctx.get(), {}, &second);
  ASSERT_TRUE(s.ok()) << s.error_message();

  const std::string& doc = first.json();
  ASSERT_EQ(doc.back(), '\n');
  ASSERT_EQ(doc.rfind("{\"os\":", 0), 0u) << doc;
  // Wine answers the computer query with its own model name.
  EXPECT_NE(doc.find("\"model\":\"Wine\""), std::string::npos) << doc;
  // Two runs of the probe: the same sections, errors perhaps in another order.
  const std::string& again = second.json();
  EXPECT_EQ(again.substr(0, again.find("\"errors\":")), doc.substr(0, doc.find("\"errors\":")));
}

}  // namespace
