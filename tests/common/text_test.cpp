#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\x85\xc2\xa0x\xe1\x9a\x80", "x"},
      {"\xe2\x80\x80\xe2\x80\x8a"
       "a"
       "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80",
       "a"},
      // U+200B (zero width space) is not white space; neither is a broken sequence.
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},
      {" \xc2 ", "\xc2"},
      {"\xa0x\xa0", "\xa0x\xa0"},
      {"x\xc2", "x\xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::trimSpace(c.in), c.out) << c.in;
}

TEST(Utf8, ValidAndDecode) {
  EXPECT_TRUE(common::validUtf8(""));
  EXPECT_TRUE(common::validUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd"));
  for (const char* bad : {"\xff", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"})
    EXPECT_FALSE(common::validUtf8(bad)) << bad;
  char32_t r;
  EXPECT_EQ(common::decodeRune("\xe2\x82\xac!", r), 3u);
  EXPECT_EQ(r, U'\u20ac');
  EXPECT_EQ(common::decodeRune("\xe2\x82", r), 1u);
  EXPECT_EQ(r, U'\ufffd');
  std::string out;
  common::appendRune(out, U'\U0001F600');
  common::appendRune(out, 0xD800);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Text, SplitJoinAffixes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(common::split("a,b,,c,", ","), (V{"a", "b", "", "c", ""}));
  EXPECT_EQ(common::split("", ","), (V{""}));
  EXPECT_EQ(common::split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(common::split("a\xc3\xa9", ""), (V{"a", "\xc3\xa9"}));
  EXPECT_EQ(common::join({"WIN_CPU_METRICS", "WIN_MEM_METRICS"}, ", "), "WIN_CPU_METRICS, WIN_MEM_METRICS");
  EXPECT_EQ(common::join({}, ", "), "");
  EXPECT_TRUE(common::startsWith("/proc/stat", "/proc"));
  EXPECT_FALSE(common::startsWith("/pr", "/proc"));
  EXPECT_TRUE(common::endsWith("disk.img", ".img"));
  EXPECT_FALSE(common::endsWith("g", ".img"));
}

struct QuoteCase {
  std::string in;
  std::string out;
};

class Quote : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, Text) { EXPECT_EQ(common::quote(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Quote,
    testing::Values(QuoteCase{"", "\"\""}, QuoteCase{"abc", "\"abc\""}, QuoteCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                    QuoteCase{"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
                    QuoteCase{std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
                    QuoteCase{"\xff\xc3", "\"\\xff\\xc3\""},
                    QuoteCase{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
                    QuoteCase{"\xc2\x85\xe2\x80\xa8\xef\xbb\xbf\xc2\xa0", "\"\\u0085\\u2028\\ufeff\\u00a0\""},
                    QuoteCase{"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
                    QuoteCase{"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""}));

}  // namespace
