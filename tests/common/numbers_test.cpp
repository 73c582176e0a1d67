#include "common/numbers.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace {

using common::NumberFault;
using common::NumberSyntax;

constexpr NumberSyntax kDigits{};
constexpr NumberSyntax kPlus{.plusSign = true};
constexpr NumberSyntax kCommandLine{.plusSign = true, .literals = true};

struct IntCase {
  std::string text;
  NumberFault fault;
  int64_t value;
};

class CommandLineInt64 : public testing::TestWithParam<IntCase> {};

TEST_P(CommandLineInt64, Value) {
  int64_t v = 12345;
  EXPECT_EQ(common::parseInteger(GetParam().text, v, kCommandLine), GetParam().fault);
  EXPECT_EQ(v, GetParam().fault == NumberFault::None ? GetParam().value : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineInt64,
    testing::Values(IntCase{"42", NumberFault::None, 42}, IntCase{"-0x10", NumberFault::None, -16},
                    IntCase{"0B_1_1", NumberFault::None, 3}, IntCase{"0O777", NumberFault::None, 511},
                    IntCase{"0_7", NumberFault::None, 7}, IntCase{"1_000", NumberFault::None, 1000},
                    IntCase{"0xffffffffffffffff", NumberFault::Range, 0},
                    IntCase{"99999999999999999999", NumberFault::Range, 0}, IntCase{"", NumberFault::Syntax, 0},
                    IntCase{"+", NumberFault::Syntax, 0}, IntCase{"_1", NumberFault::Syntax, 0},
                    IntCase{"1__0", NumberFault::Syntax, 0}, IntCase{"0x", NumberFault::Syntax, 0},
                    IntCase{"1e3", NumberFault::Syntax, 0}, IntCase{"--1", NumberFault::Syntax, 0},
                    IntCase{"0o8", NumberFault::Syntax, 0},
                    IntCase{"-9223372036854775808", NumberFault::None, INT64_MIN},
                    IntCase{"9223372036854775808", NumberFault::Range, 0},
                    IntCase{"-9223372036854775809", NumberFault::Range, 0}));

// The same texts under each rule: what one caller takes, another refuses.
TEST(NumberSyntax, EachRuleTakesItsOwnTexts) {
  struct Case {
    std::string text;
    NumberFault digits, plus, commandLine;
    uint64_t value;
  };
  const Case cases[] = {
      {"5", NumberFault::None, NumberFault::None, NumberFault::None, 5},
      {"+5", NumberFault::Syntax, NumberFault::None, NumberFault::None, 5},
      {"-5", NumberFault::Syntax, NumberFault::Syntax, NumberFault::Syntax, 0},
      {"0x10", NumberFault::Syntax, NumberFault::Syntax, NumberFault::None, 16},
      {"1_0", NumberFault::Syntax, NumberFault::Syntax, NumberFault::None, 10},
      {" 5", NumberFault::Syntax, NumberFault::Syntax, NumberFault::Syntax, 0},
      {"18446744073709551615", NumberFault::None, NumberFault::None, NumberFault::None, UINT64_MAX},
      {"18446744073709551616", NumberFault::Range, NumberFault::Range, NumberFault::Range, 0},
      // A figure too large with junk after it: plain digits look at the whole text first.
      {"99999999999999999999x", NumberFault::Syntax, NumberFault::Syntax, NumberFault::Range, 0},
  };
  for (const Case& c : cases) {
    const std::pair<NumberSyntax, NumberFault> rules[] = {
        {kDigits, c.digits}, {kPlus, c.plus}, {kCommandLine, c.commandLine}};
    for (auto [syntax, fault] : rules) {
      uint64_t v = 1;
      EXPECT_EQ(common::parseInteger(c.text, v, syntax), fault) << c.text;
      EXPECT_EQ(v, fault == NumberFault::None ? c.value : 0) << c.text;
    }
  }
  // A leading 0 is octal on a command line only.
  uint64_t v = 0;
  ASSERT_EQ(common::parseInteger("010", v, kDigits), NumberFault::None);
  EXPECT_EQ(v, 10u);
  ASSERT_EQ(common::parseInteger("010", v, kCommandLine), NumberFault::None);
  EXPECT_EQ(v, 8u);
}

TEST(NumberSyntax, SignedThirtyTwoBits) {
  const std::pair<const char*, NumberFault> cases[] = {
      {"-2147483648", NumberFault::None}, {"2147483647", NumberFault::None},   {"+7", NumberFault::None},
      {"2147483648", NumberFault::Range}, {"-2147483649", NumberFault::Range}, {"-", NumberFault::Syntax},
      {"+-5", NumberFault::Syntax},       {"-+5", NumberFault::Syntax},
  };
  for (auto [text, fault] : cases) {
    int32_t v = 1;
    EXPECT_EQ(common::parseInteger(text, v, kPlus), fault) << text;
    const std::string expected = fault != NumberFault::None ? "0" : text[0] == '+' ? text + 1 : text;
    EXPECT_EQ(std::to_string(v), expected) << text;
  }
}

TEST(NumberErrors, NameTheParserTheTextAndTheReason) {
  auto u = common::parseUint("12x");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "strconv.ParseUint: parsing \"12x\": invalid syntax");
  EXPECT_EQ(u.error().json(), R"({"Func":"ParseUint","Num":"12x","Err":{}})");
  u = common::parseUint("18446744073709551616");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  auto i = common::parseInt("seven", kPlus);
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().json(), R"({"Func":"Atoi","Num":"seven","Err":{}})");
  EXPECT_EQ(*common::parseInt("-12", kPlus), -12);
  EXPECT_EQ(*common::parseUint("+12", kPlus), 12u);
}

TEST(NumberErrors, FloatsAreFinite) {
  struct Case {
    const char* text;
    const char* reason;  // empty: parses
    double value;
  };
  const Case cases[] = {
      {"2.5", "", 2.5},
      {"+2.5", "", 2.5},
      {"-1e3", "", -1000},
      {"1e400", "value out of range", 0},
      {"inf", "invalid syntax", 0},
      {"nan", "invalid syntax", 0},
      {"+-1", "invalid syntax", 0},
      {"1.5x", "invalid syntax", 0},
      {"", "invalid syntax", 0},
  };
  for (const Case& c : cases) {
    auto r = common::parseFloat(c.text, kPlus);
    if (*c.reason == '\0') {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), "strconv.ParseFloat: parsing " + common::quote(c.text) + ": " + c.reason);
    }
  }
  EXPECT_FALSE(common::parseFloat("+2.5").ok());
}

}  // namespace
