#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using common::json::Writer;

TEST(JsonWriter, NestedContainersGetTheirCommas) {
  Writer w;
  w.beginObject()
      .field("a", int64_t{1})
      .key("list")
      .beginArray()
      .i64(-2)
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .null()
      .endArray()
      .field("ok", true)
      .key("o")
      .beginObject()
      .field("x", "y")
      .field("u", uint64_t{18446744073709551615u})
      .endObject()
      .field("min", std::numeric_limits<int64_t>::min())
      .key("raw")
      .raw("{\"Err\":2}")
      .endObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.text(),
            "{\"a\":1,\"list\":[-2,{},[],null],\"ok\":true,\"o\":{\"x\":\"y\","
            "\"u\":18446744073709551615},\"min\":-9223372036854775808,\"raw\":{\"Err\":2}}");
}

TEST(JsonWriter, StringsNullOrArray) {
  Writer w;
  w.beginArray()
      .strings(std::nullopt)
      .strings(std::vector<std::string>{})
      .strings(std::vector<std::string>{"a", "b"})
      .endArray();
  EXPECT_EQ(w.text(), "[null,[],[\"a\",\"b\"]]");
}

struct EscapeCase {
  std::string in;
  std::string out;
};

class JsonEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, Text) {
  std::string out;
  common::json::appendString(out, GetParam().in);
  EXPECT_EQ(out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEscape,
    testing::Values(
        EscapeCase{"plain", "\"plain\""}, EscapeCase{"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        EscapeCase{"\n\r\t", "\"\\n\\r\\t\""},
        EscapeCase{std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
        EscapeCase{"<a href=\"x\">&amp;</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\""},
        EscapeCase{"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
        EscapeCase{"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        // Each byte of a broken sequence becomes one replacement character.
        EscapeCase{"a\xff\xfe"
                   "b",
                   "\"a\\ufffd\\ufffdb\""},
        EscapeCase{"\xc3", "\"\\ufffd\""}, EscapeCase{"\xe2\x82", "\"\\ufffd\\ufffd\""},
        EscapeCase{"\xc0\xaf", "\"\\ufffd\\ufffd\""}, EscapeCase{"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        EscapeCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""}));

struct FloatCase {
  double v;
  std::string text;
};

class JsonFloat : public testing::TestWithParam<FloatCase> {};

TEST_P(JsonFloat, ShortestForm) {
  Writer w;
  w.f64(GetParam().v);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonFloat,
                         testing::Values(FloatCase{0.0, "0"}, FloatCase{-0.0, "-0"}, FloatCase{7.5, "7.5"},
                                         FloatCase{12.34, "12.34"}, FloatCase{100.0, "100"}, FloatCase{0.1, "0.1"},
                                         FloatCase{1e-6, "0.000001"}, FloatCase{3.2e-7, "3.2e-7"},
                                         FloatCase{-3.2e-7, "-3.2e-7"}, FloatCase{1e-10, "1e-10"},
                                         FloatCase{5e-324, "5e-324"}, FloatCase{1e20, "100000000000000000000"},
                                         FloatCase{1e21, "1e+21"}, FloatCase{1.5e300, "1.5e+300"},
                                         FloatCase{123456789.125, "123456789.125"},
                                         FloatCase{0.30000000000000004, "0.30000000000000004"},
                                         FloatCase{1.7976931348623157e308, "1.7976931348623157e+308"}));

TEST(JsonWriter, NonFiniteFloatsAreAnError) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* error;
  };
  for (const Case& c : {Case{nan, "json: unsupported value: NaN"}, Case{inf, "json: unsupported value: +Inf"},
                        Case{-inf, "json: unsupported value: -Inf"}}) {
    Writer w;
    w.beginObject().field("cpu", c.v).field("next", 1.5).endObject();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.error(), c.error);
    EXPECT_EQ(w.text(), "{\"cpu\":0,\"next\":1.5}");
    EXPECT_FALSE(common::json::formatFloat(c.v).has_value());
  }
  // Only the first error is kept.
  Writer w;
  w.beginArray().f64(-inf).f64(nan).endArray();
  EXPECT_EQ(w.error(), "json: unsupported value: -Inf");
}

TEST(JsonWriter, KeysAreEscaped) {
  Writer w;
  w.beginObject().field("a<b", "\xff").endObject();
  EXPECT_EQ(w.take(), "{\"a\\u003cb\":\"\\ufffd\"}");
}

}  // namespace
