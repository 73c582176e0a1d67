#include "common/duration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
  std::string text;
  std::optional<int64_t> ns;  // nullopt: refused with `error`
  std::string error = "";
};

TEST(Duration, GoTextForms) {
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"500ms", 500'000'000},
      {"2s", 2'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"3\xc2\xb5s", 3'000},
      {"+7ns", 7},
      {"-1.5s", -1'500'000'000},
      {"9223372036854775807ns", 9'223'372'036'854'775'807},
      {"", std::nullopt, "time: invalid duration \"\""},
      {"1", std::nullopt, "time: missing unit in duration \"1\""},
      {"1s2", std::nullopt, "time: missing unit in duration \"1s2\""},
      {"1d", std::nullopt, "time: unknown unit \"d\" in duration \"1d\""},
      {".s", std::nullopt, "time: invalid duration \".s\""},
      {"s", std::nullopt, "time: invalid duration \"s\""},
      {"1 s", std::nullopt, "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", std::nullopt, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", std::nullopt, "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto r = common::parseDuration(c.text);
    if (c.ns) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.ns) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
