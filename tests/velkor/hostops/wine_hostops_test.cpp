// The inventory questions answered by the Windows probe through real COM calls under wine.
// Wine's WMI lacks some classes and properties, so only the shape is checked: the same document
// inside the envelope and unwrapped.

#include <gtest/gtest.h>

#include "agent.h"

namespace {

TEST(WineHostQuestions, LocalInventoryInTheEnvelopeAndUnwrapped) {
  testlib::StubbedAgent stub(std::string("WINEPREFIX='") + WINE_PREFIX + "' WINEDEBUG=-all exec wine '" +
                             WMIFACTS_EXE + "' \"$@\"\n");
  auto& agent = stub.agent();
  server::JsonResult local, remote;
  auto ctx = testlib::deadline(120);
  ASSERT_TRUE(agent.stub()->GetAgentHostInfo(ctx.get(), {}, &local).ok());
  ctx = testlib::deadline(120);
  auto s = agent.stub()->GetWinHostInfo(ctx.get(), {}, &remote);
  ASSERT_TRUE(s.ok()) << s.error_message();

  const std::string head = "{\"WinStatus\":", tail = ",\"LinuxStatus\":null,\"OsxStatus\":null}";
  const std::string& env = local.json();
  ASSERT_EQ(env.rfind(head, 0), 0u) << env;
  ASSERT_EQ(env.substr(env.size() - tail.size()), tail);
  std::string inner = env.substr(head.size(), env.size() - head.size() - tail.size());
  // Wine answers the computer query with its own model name.
  EXPECT_NE(inner.find("\"model\":\"Wine\""), std::string::npos) << inner;
  // Two runs of the probe: the same sections, errors perhaps in another order.
  const std::string& doc = remote.json();
  ASSERT_EQ(doc.back(), '\n');
  EXPECT_EQ(doc.substr(0, doc.find("\"errors\":")), inner.substr(0, inner.find("\"errors\":")));
}

}  // namespace
