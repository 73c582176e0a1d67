#include "common/wintime.h"

#include <gtest/gtest.h>

namespace {

using common::DateTime;

struct WmiCase {
  std::string in;
  std::string rfc3339;  // "" when the text must be rejected
};

class WmiTime : public testing::TestWithParam<WmiCase> {};

TEST_P(WmiTime, Converts) {
  const WmiCase& c = GetParam();
  const auto t = common::parseWmiTime(c.in);
  if (c.rfc3339.empty()) {
    ASSERT_FALSE(t.ok()) << common::formatRfc3339(*t);
    EXPECT_FALSE(t.error().message().empty());
    return;
  }
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(common::formatRfc3339(*t), c.rfc3339);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WmiTime,
    testing::Values(WmiCase{"20240102081530.500000+060", "2024-01-02T08:15:30.5+01:00"},
                    WmiCase{"20240102081530.000000-300", "2024-01-02T08:15:30-05:00"},
                    WmiCase{"20240102081530.123456+330", "2024-01-02T08:15:30.123456+05:30"},
                    WmiCase{"20231231235959.999999+000", "2023-12-31T23:59:59.999999Z"},
                    WmiCase{"20240229000000.000001-000", "2024-02-29T00:00:00.000001Z"},
                    WmiCase{"20240102081530.500000+765", "2024-01-02T08:15:30.5+12:45"},
                    // Other lengths must already carry a four-digit offset.
                    WmiCase{"20240102081530.5+0100", "2024-01-02T08:15:30.5+01:00"},
                    WmiCase{"20240102081530+0100", "2024-01-02T08:15:30+01:00"},
                    WmiCase{"20240102081530.1234567891+0000", "2024-01-02T08:15:30.123456789Z"},
                    WmiCase{"20240102081530.50000+060", ""}, WmiCase{"20240102081530.500000+60", ""},
                    WmiCase{"20240102081530.500000", ""}, WmiCase{"20240102081530.500000+06a", ""},
                    WmiCase{"2024010208153a.500000+060", ""}, WmiCase{"garbage", ""}, WmiCase{"", ""},
                    WmiCase{"20241302081530.500000+060", ""}, WmiCase{"20240230081530.500000+060", ""},
                    WmiCase{"20230229081530.500000+060", ""}, WmiCase{"20240100081530.500000+060", ""},
                    WmiCase{"20240102241530.500000+060", ""}, WmiCase{"20240102086030.500000+060", ""},
                    WmiCase{"20240102081560.500000+060", ""}, WmiCase{"20240102081530.+0100", ""},
                    WmiCase{"20240102081530.5+0160", ""}, WmiCase{"20240102081530.5*0100", ""},
                    WmiCase{"20240102081530.5+0100 ", ""}, WmiCase{"20240102081530.5+01:00", ""}));

TEST(WmiTime, FieldsAndMessage) {
  const auto t = common::parseWmiTime("20240102081530.500000-300");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (DateTime{2024, 1, 2, 8, 15, 30, 500000000, -300}));
  const auto bad = common::parseWmiTime("20241302081530.500000+060");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parsing time \"20241302081530.500000+060\": month out of range");
  const auto garbage = common::parseWmiTime("2024xx");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message().rfind("parsing time \"2024xx\": ", 0), 0u) << garbage.error().message();
}

TEST(Rfc3339, ZeroTimeAndFractions) {
  EXPECT_TRUE(DateTime{}.isZero());
  EXPECT_EQ(common::formatRfc3339(DateTime{}), "0001-01-01T00:00:00Z");
  EXPECT_FALSE((DateTime{2024, 1, 1}).isZero());
  EXPECT_EQ(common::formatRfc3339(DateTime{2024, 5, 1, 9, 7, 3, 120000000, 0}), "2024-05-01T09:07:03.12Z");
  EXPECT_EQ(common::formatRfc3339(DateTime{999, 12, 31, 23, 59, 59, 1, -59}),
            "0999-12-31T23:59:59.000000001-00:59");
}

TEST(Rfc3339, ParseIsTheInverseOfFormat) {
  for (const char* text : {"2024-01-02T08:15:30.5+01:00", "0001-01-01T00:00:00Z", "2024-01-02T08:15:30-05:00",
                           "2024-02-29T23:59:59.123456789+14:00", "2024-01-02T08:15:30.000000001Z"}) {
    const auto t = common::parseRfc3339(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().message();
    EXPECT_EQ(common::formatRfc3339(*t), text);
  }
  const auto longFraction = common::parseRfc3339("2024-01-02T08:15:30.500000+01:00");
  ASSERT_TRUE(longFraction.ok());
  EXPECT_EQ(longFraction->nanos, 500000000);
  for (const char* text : {"2024-01-02 08:15:30Z", "2024-01-02T08:15:30", "2024-01-02T08:15:30+0100",
                           "2024-02-30T00:00:00Z", "2024-01-02T08:15:30Zx", "24-01-02T08:15:30Z"}) {
    EXPECT_FALSE(common::parseRfc3339(text).ok()) << text;
  }
}

}  // namespace
