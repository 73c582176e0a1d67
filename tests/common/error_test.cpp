#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using common::Error;

TEST(Error, MessagesAndJsonForms) {
  struct Case {
    Error e;
    std::string message;
    std::string json;
  };
  const std::string enoent = common::errnoText(ENOENT);
  const std::string eacces = common::errnoText(EACCES);
  const Case cases[] = {
      {Error::msg("invalid ipNet"), "invalid ipNet", "{}"},
      {Error::errnum(EACCES), eacces, std::to_string(EACCES)},
      {Error::path("open", "/proc/x", ENOENT), "open /proc/x: " + enoent,
       "{\"Op\":\"open\",\"Path\":\"/proc/x\",\"Err\":" + std::to_string(ENOENT) + "}"},
      {Error::syscall("statfs", EACCES), "statfs: " + eacces,
       "{\"Syscall\":\"statfs\",\"Err\":" + std::to_string(EACCES) + "}"},
      {Error::parse("CIDR address", "10.0.0.0/33"), "invalid CIDR address: 10.0.0.0/33",
       "{\"Type\":\"CIDR address\",\"Text\":\"10.0.0.0/33\"}"},
      {Error::number("ParseUint", "x", "invalid syntax"), "strconv.ParseUint: parsing \"x\": invalid syntax",
       "{\"Func\":\"ParseUint\",\"Num\":\"x\",\"Err\":{}}"},
      {Error::number("ParseUint", "99999999999999999999", "value out of range"),
       "strconv.ParseUint: parsing \"99999999999999999999\": value out of range",
       "{\"Func\":\"ParseUint\",\"Num\":\"99999999999999999999\",\"Err\":{}}"},
      {Error::withJson("dial tcp: refused", "{\"Op\":\"dial\"}"), "dial tcp: refused", "{\"Op\":\"dial\"}"},
      {Error::withJson("no fields", ""), "no fields", "{}"},
      {Error(), "", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.json(), c.json);
  }
}

// Texts from the system or a peer may carry anything; the JSON form must stay valid.
TEST(Error, JsonFieldsAreEscaped) {
  const Error p = Error::path("open", "/tmp/a\"b<\n\xff", ENOENT);
  EXPECT_EQ(p.json(),
            "{\"Op\":\"open\",\"Path\":\"/tmp/a\\\"b\\u003c\\n\\ufffd\",\"Err\":" + std::to_string(ENOENT) + "}");
  const Error n = Error::number("ParseUint", "1\t2", "invalid syntax");
  EXPECT_EQ(n.message(), "strconv.ParseUint: parsing \"1\\t2\": invalid syntax");
  EXPECT_EQ(n.json(), "{\"Func\":\"ParseUint\",\"Num\":\"1\\t2\",\"Err\":{}}");
  const Error t = Error::parse("CIDR address", " 10.0.0.0/8&");
  EXPECT_EQ(t.json(), "{\"Type\":\"CIDR address\",\"Text\":\" 10.0.0.0/8\\u0026\"}");
}

TEST(Error, ErrnoTextIsTheSystemText) {
  EXPECT_EQ(common::errnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(common::Error::syscall("statfs", EACCES).message(), "statfs: Permission denied");
}

TEST(Result, HoldsValueOrError) {
  common::Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  common::Result<int> bad = Error::msg("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "boom");
  EXPECT_TRUE(common::okStatus().ok());
}

}  // namespace
